#include "otl/terminal/channel_room.hpp"

#include "wake.hpp"

namespace otl::terminal {

asio::awaitable<void> wait_for_room(std::shared_ptr<Channel> channel) {
  return detail::await_wake([channel](std::function<void()> wake) { channel->when_room(std::move(wake)); });
}

}  // namespace otl::terminal
