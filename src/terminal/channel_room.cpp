#include "otl/terminal/channel_room.hpp"

#include <mutex>

#include "wake.hpp"

namespace otl::terminal {

asio::awaitable<void> wait_for_room(std::shared_ptr<Channel> channel) {
  // The window usually has room: the sink then answers at once, and the task goes on without
  // parking and a trip through the executor. Only a full window parks it.
  struct Gate {
    std::mutex m;
    bool open = false;
    std::function<void()> wake;
  };
  auto gate = std::make_shared<Gate>();
  channel->when_room([gate] {
    std::function<void()> wake;
    {
      std::lock_guard lock(gate->m);
      gate->open = true;
      wake = std::move(gate->wake);
    }
    if (wake) wake();
  });
  {
    std::lock_guard lock(gate->m);
    if (gate->open) co_return;
  }
  co_await detail::await_wake([gate](std::function<void()> wake) {
    std::unique_lock lock(gate->m);
    if (gate->open) {
      lock.unlock();
      wake();
      return;
    }
    gate->wake = std::move(wake);
  });
}

}  // namespace otl::terminal
