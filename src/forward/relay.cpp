#include "otl/forward/relay.hpp"

#include <string>
#include <vector>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "otl/core/runtime.hpp"

namespace otl::forward {

using namespace asio::experimental::awaitable_operators;

namespace {

// One direct-tcpip open whose waiter may give up before the server answers.
struct OpenAttempt {
  explicit OpenAttempt(asio::any_io_executor ex) : answered(ex, 1) {}
  std::mutex m;
  bool abandoned = false;
  AsyncMutex::Guard held;  // the client handle's lock while the open is in flight
  asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<ssh::Channel>)> answered;

  void abandon() {
    std::lock_guard lock(m);
    abandoned = true;
    held.release();
  }
};

// Runs detached, so that the open's own awaitable is never cancelled: the engine would free
// the channel while the server may still confirm it.
asio::awaitable<void> open_for(std::shared_ptr<OpenAttempt> attempt, std::shared_ptr<session::ClientHandle> client,
                               std::string host, std::uint16_t port, std::string originator_address,
                               std::uint16_t originator_port) {
  auto guard = co_await client->lock.lock();
  {
    std::lock_guard lock(attempt->m);
    if (attempt->abandoned) co_return;
    attempt->held = std::move(guard);
  }
  auto opened = co_await client->connection->open_direct_tcpip(host, port, originator_address, originator_port);
  std::shared_ptr<ssh::Channel> channel;
  if (opened) channel = std::move(*opened);
  bool wanted = false;
  {
    std::lock_guard lock(attempt->m);
    attempt->held.release();
    wanted = !attempt->abandoned;
  }
  if (!wanted) {
    if (channel) channel->close_now();
    co_return;
  }
  attempt->answered.try_send(asio::error_code{}, std::move(channel));
}

struct AbandonOnExit {
  std::shared_ptr<OpenAttempt> attempt;
  ~AbandonOnExit() { attempt->abandon(); }
};

}  // namespace

asio::awaitable<void> relay_socket_channel(asio::ip::tcp::socket socket, std::shared_ptr<ssh::Channel> channel,
                                           std::shared_ptr<std::atomic<std::uint64_t>> socket_bytes,
                                           std::shared_ptr<std::atomic<std::uint64_t>> channel_bytes) {
  // The connection's I/O loop moves the bytes itself: no hand-off between threads per piece.
  std::error_code ec;
  int fd = socket.release(ec);
  if (ec) {
    socket.close(ec);
    channel->close_now();
    co_return;
  }
  try {
    (void)co_await channel->relay_socket(fd, std::move(socket_bytes), std::move(channel_bytes));
  } catch (...) {
    // Cancelled (the forward stops): the loop closes both ends.
  }
  channel->close_now();
}

asio::awaitable<std::shared_ptr<ssh::Channel>> open_direct_tcpip_bounded(std::shared_ptr<session::ClientHandle> client,
                                                                         std::string host, std::uint16_t port,
                                                                         std::string originator_address,
                                                                         std::uint16_t originator_port,
                                                                         std::chrono::milliseconds bound) {
  auto ex = co_await asio::this_coro::executor;
  // The answer's channel lives on the runtime, like the opener that may outlast this waiter
  // (and the waiter's own executor).
  auto attempt = std::make_shared<OpenAttempt>(runtime().executor());
  AbandonOnExit abandon_on_exit{attempt};
  auto opener = open_for(attempt, client, host, port, originator_address, originator_port);
  asio::co_spawn(runtime().executor(), std::move(opener), asio::detached);
  asio::steady_timer deadline(ex, bound);
  auto first = co_await (attempt->answered.async_receive(asio::use_awaitable) ||
                         deadline.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return nullptr;
}

}  // namespace otl::forward
