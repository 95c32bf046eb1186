/*
 * Runs a SOCKS5 proxy on a loopback address whose connections leave through an SSH session.
 * start_dynamic_forward binds the listener, spawns the accept task and registers the record under
 * the definition's id. Accepted sockets go to serve_socks5_connection, which lets negotiate learn
 * the destination, opens a channel to it, answers the client and hands socket and channel to the
 * relay. A single deadline spans negotiation and channel open, so a slow client cannot gain time
 * for the second by delaying the first. Parsing is left to socks5_progress; the code here does the
 * reads, writes and timing.
 */
#include "otl/forward/socks.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "otl/core/descriptors.hpp"
#include "otl/core/error.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/forward/accept.hpp"
#include "otl/forward/hosts.hpp"
#include "otl/forward/relay.hpp"
#include "otl/forward/runtime.hpp"

namespace otl::forward {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Reads what the client still sends, for at most the drain bound, and drops it.
asio::awaitable<void> drain_client(tcp::socket& client) {
  // Closing a socket with unread input makes TCP send a reset, which can destroy a reply the
  // client has not read yet, so the input is emptied first.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer bound(ex, kSocksDrainBound);
  auto reads = [](tcp::socket& c) -> asio::awaitable<void> {
    std::array<char, 64> buf;
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  try {
    (void)co_await (reads(client) || bound.async_wait(asio::use_awaitable));
  } catch (...) {
  }
}

// Steps up to the method selection's write: the destination, or nothing when the client was
// answered (and drained) or dropped.
asio::awaitable<std::optional<SocksProgress>> negotiate(tcp::socket& client) {
  // The whole input is parsed again each round, and progress.reply is everything owed so far, so
  // written marks what has already gone out. For a greeting of 05 01 00 the rounds need 2 bytes,
  // then 1, then send the 2-byte selection and need 4 more.
  std::string received;
  std::size_t written = 0;
  for (;;) {
    auto progress = socks5_progress(received);
    if (progress.reply.size() > written) {
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(progress.reply.data() + written,
                                                                     progress.reply.size() - written),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      written = progress.reply.size();
    }
    switch (progress.state) {
      case SocksProgress::State::connect:
        co_return progress;
      case SocksProgress::State::close:
        co_return std::nullopt;
      case SocksProgress::State::drain:
        co_await drain_client(client);
        co_return std::nullopt;
      case SocksProgress::State::need_more: {
        // Exactly the missing bytes are read, so nothing past the request is taken from the socket
        // and lost to the relay.
        std::string more(progress.need, '\0');
        auto [ec, n] = co_await asio::async_read(client, asio::buffer(more), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;  // early eof or a failure: no further byte
        received += more;
        break;
      }
    }
  }
}

asio::awaitable<void> serve_socks5_connection(tcp::socket client, std::shared_ptr<session::ClientHandle> handle,
                                              ForwardCounters counters) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kSocksNegotiationBound;
  asio::steady_timer timer(ex, deadline);
  std::optional<SocksProgress> destination;
  try {
    // Index 0 means negotiate finished first. If the timer wins, negotiate is cancelled and
    // destination stays empty, as it does for a refused client.
    auto first = co_await (negotiate(client) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) destination = std::get<0>(std::move(first));
  } catch (...) {
  }
  if (!destination) co_return;  // the socket closes with the task

  std::string originator = "127.0.0.1";
  std::uint16_t originator_port = 0;
  std::error_code ec;
  auto peer = client.remote_endpoint(ec);
  if (!ec) {
    originator = peer.address().to_string();
    originator_port = peer.port();
  }
  // The open gets only what negotiation left over: were the bound 10 s and 3 s used, 7 s. The cast
  // truncates, so less than 1 ms counts as none and the client is dropped without a reply.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) co_return;
  // The client sends nothing before the reply to its request.
  std::string no_data;
  // The reply goes to the client first, so the engine gets the socket only with the relay.
  std::shared_ptr<std::atomic<std::uint64_t>> no_counter;
  auto open = open_direct_tcpip_bounded(handle, destination->host, destination->port, originator, originator_port, left,
                                        std::move(no_data), -1, std::move(no_counter));
  auto channel = co_await std::move(open);
  if (!channel) {
    // Past the deadline the client learns of the failure by the close alone; before it, a failed
    // open is answered with 0x05 whatever the cause.
    if (std::chrono::steady_clock::now() < deadline) {
      auto refused = socks_reply(0x05);
      (void)co_await asio::async_write(client, asio::buffer(refused), asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return;
  }
  auto ok_reply = socks_reply(0x00);
  auto [wec, n] = co_await asio::async_write(client, asio::buffer(ok_reply), asio::experimental::as_tuple(asio::use_awaitable));
  if (wec) {
    channel->close_now();
    co_return;
  }
  client.set_option(tcp::no_delay(true), ec);
  auto relay = relay_socket_channel(std::move(client), channel, counters.bytes_up, counters.bytes_down, false);
  co_await std::move(relay);
}

// Binds host:port, trying each address the name resolves to in turn.
Result<std::shared_ptr<tcp::acceptor>> bind_socks_listener(const std::string& host, std::uint16_t port) {
  auto fail = [&](const std::string& why) {
    // Coded here, where the cause is known: a listener of this machine could not be opened.
    return err(coded("forward", "Could not bind SOCKS5 listener on " + host + ":" + std::to_string(port) + ": " + why));
  };
  std::error_code ec;
  tcp::resolver resolver(runtime().executor());
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  std::string last = "no address";
  for (const auto& entry : results) {
    // A fresh acceptor per address, since a failed one may already be open for another protocol,
    // IPv6 before IPv4 for example. Later steps are skipped once ec is set, so last names the step
    // that failed.
    auto acceptor = std::make_shared<tcp::acceptor>(runtime().executor());
    ec.clear();
    acceptor->open(entry.endpoint().protocol(), ec);
    if (!ec) set_close_on_exec(acceptor->native_handle());
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(entry.endpoint(), ec);
    if (!ec) acceptor->listen(128, ec);
    if (!ec) return acceptor;
    last = ec.message();
  }
  return fail(last);
}

}  // namespace

asio::awaitable<Result<void>> start_dynamic_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                    store::ForwardDefinition definition) {
  // An unauthenticated proxy on a reachable address would serve every machine that can reach it.
  if (!is_loopback_host(definition.bind_host)) {
    co_return err(format_einval_error("Dynamic forwards must bind a loopback address"));
  }
  // Held until the function returns, so no start or stop that takes this lock can come between the
  // id check and the insert below. The map's own lock is free in between.
  auto operation = co_await state->forward_lock.lock();
  {
    auto map = co_await state->listener_forwards.lock();
    if (map->contains(definition.id)) co_return ok();
  }
  auto lookup = session::lookup_session(state->sessions, connection_id);
  OTL_CO_ASSIGN(auto session, co_await std::move(lookup));
  const std::string host = normalize_bind_host(definition.bind_host);
  OTL_CO_ASSIGN(auto listener, bind_socks_listener(host, definition.bind_port));
  std::error_code ec;
  auto bound = listener->local_endpoint(ec);
  if (ec) co_return err(ec.message());

  auto record = std::make_shared<ListenerRuntime>();
  record->connection_id = connection_id;
  record->listener = listener;
  record->bound_port = bound.port();
  record->is_socks = true;
  // The copied counters point at the record's own atomics, so bytes relayed for a client show up
  // in the record's totals.
  ServeClient serve = [handle = session.client, counters = record->counters](tcp::socket client) {
    return serve_socks5_connection(std::move(client), handle, counters);
  };
  auto accept = accept_connections(listener, record->stop_flag, record->connections, serve);
  // Clients may be served before the record is in the map; stop_tunnel still cannot miss it,
  // because it waits for forward_lock.
  record->accept_task = Task::spawn(std::move(accept));
  {
    auto map = co_await state->listener_forwards.lock();
    (*map)[definition.id] = record;
  }
  co_return ok();
}

}  // namespace otl::forward
