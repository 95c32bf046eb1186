#include "otl/terminal/channel_room.hpp"

#include <atomic>

namespace otl::terminal {

bool room_or_wake(const std::shared_ptr<Channel>& channel, std::function<void()> wake) {
  // The sink answers at once when there is room, inside when_room; a later answer is a wake.
  // Whichever of the answer and the return below comes first decides which one it was.
  enum : int { asking, at_once, waiting };
  auto state = std::make_shared<std::atomic<int>>(asking);
  channel->when_room([state, wake = std::move(wake)] {
    int expected = asking;
    if (state->compare_exchange_strong(expected, at_once)) return;
    wake();
  });
  int expected = asking;
  return !state->compare_exchange_strong(expected, waiting);
}

}  // namespace otl::terminal
