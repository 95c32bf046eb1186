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

struct RelayEnds {
  asio::ip::tcp::socket socket;
  std::shared_ptr<ssh::Channel> channel;
  // Ends both directions: the other one's pending read or write completes with an error.
  void close() {
    std::error_code ignored;
    socket.close(ignored);
    channel->close_now();
  }
};

// One read from the socket into `buffer`, left holding what came (empty at a failure).
asio::awaitable<std::error_code> read_socket(RelayEnds& ends, std::string& buffer) {
  buffer.resize(kRelayChunkBytes);
  auto [ec, n] = co_await ends.socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
  buffer.resize(ec ? 0 : n);
  co_return ec;
}

// Hands `chunk` to the channel; a failure ends both ends, so whatever runs beside it ends too.
asio::awaitable<bool> write_channel(RelayEnds& ends, std::string& chunk) {
  auto written = co_await ends.channel->write(std::move(chunk));
  chunk.clear();
  if (!written) ends.close();
  co_return static_cast<bool>(written);
}

// Each chunk goes to the channel while the next one is read from the socket: one write and one
// read in flight, so the trip to the connection's I/O thread and back costs no idle time.
asio::awaitable<void> socket_to_channel(RelayEnds& ends, std::atomic<std::uint64_t>& counter) {
  std::string chunk;
  std::string next;
  auto ec = co_await read_socket(ends, chunk);
  for (;;) {
    if (ec == asio::error::eof) {
      if (auto sent = co_await ends.channel->send_eof(); !sent) ends.close();
      co_return;
    }
    if (ec) {
      ends.close();
      co_return;
    }
    counter.fetch_add(chunk.size());
    auto write = write_channel(ends, chunk);
    auto read = read_socket(ends, next);
    auto [written, read_ec] = co_await (std::move(write) && std::move(read));
    if (!written) co_return;
    ec = read_ec;
    std::swap(chunk, next);
  }
}

// Everything the channel holds (up to one chunk), in one hand-off; false when the read failed.
// `socket_idle`: no write to the socket is in flight, so the I/O thread may write small replies
// to it meanwhile.
asio::awaitable<bool> read_channel(RelayEnds& ends, std::vector<ssh::ChannelEvent>& events, bool socket_idle) {
  auto got = co_await ends.channel->read_queued(kRelayChunkBytes, socket_idle);
  if (!got) {
    events.clear();
    co_return false;
  }
  events = std::move(*got);
  co_return true;
}

// Writes `data` whole to the socket; a failure ends both ends.
asio::awaitable<bool> write_socket(RelayEnds& ends, std::string& data) {
  auto [ec, n] = co_await asio::async_write(ends.socket, asio::buffer(data), asio::experimental::as_tuple(asio::use_awaitable));
  data.clear();
  if (ec) ends.close();
  co_return !ec;
}

// What the channel holds is written to the socket, and only then is the channel read again, with
// the socket idle: data that arrives meanwhile waits in the channel's queue, and once the queue is
// empty the I/O thread writes to the socket itself again. So a stream that came this way (queued
// before the engine had the socket, or while the client fell behind) returns to the direct way.
asio::awaitable<void> channel_to_socket(RelayEnds& ends, std::atomic<std::uint64_t>& counter) {
  std::string pending;  // read from the channel, not yet written to the socket
  std::vector<ssh::ChannelEvent> events;
  for (;;) {
    if (!pending.empty()) {
      bool written = co_await write_socket(ends, pending);
      if (!written) co_return;
    }
    bool read = co_await read_channel(ends, events, true);
    if (!read) {
      ends.close();
      co_return;
    }
    for (auto& event : events) {
      switch (event.kind) {
        case ssh::ChannelEvent::Kind::data:
          counter.fetch_add(event.data.size());
          if (pending.empty()) {
            pending = std::move(event.data);
          } else {
            pending += event.data;
          }
          break;
        case ssh::ChannelEvent::Kind::eof: {
          if (!pending.empty()) {
            auto written = co_await write_socket(ends, pending);
            if (!written) co_return;
          }
          std::error_code ignored;
          ends.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          co_return;
        }
        case ssh::ChannelEvent::Kind::closed:
          // Gone without an end of stream: the far side failed. What came before it still goes out.
          if (!pending.empty()) (void)co_await write_socket(ends, pending);
          ends.close();
          co_return;
        default:
          break;  // extended data and exit reports are no part of a TCP stream
      }
    }
  }
}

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

// Runs detached: its wait for the lock cannot be given up on, so a waiter whose bound runs out
// leaves it behind, and it closes a channel that opens after that.
asio::awaitable<void> open_for(std::shared_ptr<OpenAttempt> attempt, std::shared_ptr<session::ClientHandle> client,
                               std::string host, std::uint16_t port, std::string originator_address,
                               std::uint16_t originator_port, std::string first_data) {
  auto guard = co_await client->lock.lock();
  {
    std::lock_guard lock(attempt->m);
    if (attempt->abandoned) co_return;
    attempt->held = std::move(guard);
  }
  // No socket for the engine here: this helper may outlast the waiter and its socket.
  std::shared_ptr<std::atomic<std::uint64_t>> no_counter;
  auto open = client->connection->open_direct_tcpip(host, port, originator_address, originator_port,
                                                    std::nullopt, std::move(first_data), -1, std::move(no_counter));
  auto opened = co_await std::move(open);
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
                                           std::shared_ptr<std::atomic<std::uint64_t>> channel_bytes,
                                           bool engine_has_socket) {
  RelayEnds ends{std::move(socket), std::move(channel)};
  // Data may go to the socket from the I/O thread while it keeps up.
  if (!engine_has_socket) ends.channel->write_direct_to(ends.socket.native_handle(), channel_bytes);
  try {
    co_await (socket_to_channel(ends, *socket_bytes) && channel_to_socket(ends, *channel_bytes));
  } catch (...) {
    // Cancelled (the forward stops): the ends close below.
  }
  ends.close();
}

asio::awaitable<std::shared_ptr<ssh::Channel>> open_direct_tcpip_bounded(std::shared_ptr<session::ClientHandle> client,
                                                                         std::string host, std::uint16_t port,
                                                                         std::string originator_address,
                                                                         std::uint16_t originator_port,
                                                                         std::chrono::milliseconds bound,
                                                                         std::string first_data, int sink_fd,
                                                                         std::shared_ptr<std::atomic<std::uint64_t>> sink_counter) {
  // A free session (the common case) opens at once, bounded by the engine itself: an open
  // given up on there runs on to the server's answer and a channel confirmed late is closed, so
  // no helper task, answer channel or timer is needed, and the lock is let go at the bound.
  if (auto guard = client->lock.try_lock(); guard) {
    auto open = client->connection->open_direct_tcpip(host, port, originator_address, originator_port, bound,
                                                      std::move(first_data), sink_fd, std::move(sink_counter));
    auto opened = co_await std::move(open);
    guard->release();
    if (!opened) co_return nullptr;
    co_return std::move(*opened);
  }
  // Behind another holder: the wait for the lock counts against the bound too, so a helper
  // waits for it and this waiter gives up at the bound.
  auto ex = co_await asio::this_coro::executor;
  // The answer's channel lives on the runtime, like the opener that may outlast this waiter
  // (and the waiter's own executor).
  auto attempt = std::make_shared<OpenAttempt>(runtime().executor());
  AbandonOnExit abandon_on_exit{attempt};
  auto opener = open_for(attempt, client, host, port, originator_address, originator_port, std::move(first_data));
  asio::co_spawn(runtime().executor(), std::move(opener), asio::detached);
  asio::steady_timer deadline(ex, bound);
  auto first = co_await (attempt->answered.async_receive(asio::use_awaitable) ||
                         deadline.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return nullptr;
}

}  // namespace otl::forward
