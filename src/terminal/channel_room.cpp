#include "otl/terminal/channel_room.hpp"

#include <mutex>

#include "otl/core/wake.hpp"

namespace otl::terminal {

namespace {

// One room wait. Its locked steps are plain functions: g++ 12 frees locals twice that live
// inside a nested scope of a coroutine left by co_return.
struct Gate {
  std::mutex m;
  bool open = false;
  std::function<void()> wake;

  void opened() {
    std::function<void()> w;
    {
      std::lock_guard lock(m);
      open = true;
      w = std::move(wake);
    }
    if (w) w();
  }
  bool is_open() {
    std::lock_guard lock(m);
    return open;
  }
  void park(std::function<void()> w) {
    std::unique_lock lock(m);
    if (open) {
      lock.unlock();
      w();
      return;
    }
    wake = std::move(w);
  }
};

}  // namespace

asio::awaitable<void> wait_for_room(std::shared_ptr<Channel> channel) {
  // The window usually has room: the sink then answers at once, and the task goes on without
  // parking and a trip through the executor. Only a full window parks it.
  auto gate = std::make_shared<Gate>();
  channel->when_room([gate] { gate->opened(); });
  const bool open = gate->is_open();
  if (!open) {
    auto waiting = detail::await_wake([gate](std::function<void()> wake) { gate->park(std::move(wake)); });
    co_await std::move(waiting);
  }
}

}  // namespace otl::terminal
