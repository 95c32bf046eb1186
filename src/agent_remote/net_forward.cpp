/*
 * Builds the answer that announces a forward, then holds the forward open until something ends it.
 * Holding is a race of three coroutines, each giving its reason as text, so the winner's result is
 * the reason for closing. Afterwards the tunnel is looked up again, stopped if it still exists,
 * and the `closed` event is queued as the last one. The caller must keep the reader and the queue
 * alive until the hold returns.
 */
#include "otl/agent_remote/net_forward.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/error_map.hpp"
#include "otl/core/text.hpp"
#include "otl/forward/tunnel.hpp"

namespace otl::agent {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kTunnelWatchInterval = std::chrono::seconds(1);

asio::awaitable<std::string> until_deadline(asio::steady_timer* deadline) {
  co_await deadline->async_wait(asio::use_awaitable);
  co_return "ttl";
}

asio::awaitable<std::string> until_client(BridgeReader* reader) {
  const auto event = co_await reader->next_client_line();
  co_return event == BridgeReader::ClientEvent::line ? "client-request" : "client-disconnected";
}

// Sleeps before the first look, so a tunnel that vanishes is noticed up to about a second later,
// plus the time of the lookup itself.
asio::awaitable<std::string> until_tunnel_gone(std::shared_ptr<app::AppState> state, std::string tunnel_id) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kTunnelWatchInterval);
    co_await tick.async_wait(asio::use_awaitable);
    if (auto exists = co_await forward::tunnel_exists(state, tunnel_id); !exists) co_return "tunnel-closed";
  }
}

// The tunnel may have gone by itself meanwhile: that is no failure to report.
bool already_gone(std::string_view text) { return error_code_of(text) == "not_found"; }

}  // namespace

json::Json net_open_answer(std::string_view dest_host, std::uint16_t dest_port, std::uint16_t local_port,
                           std::string_view forward_id, std::string_view host_id, std::uint64_t ttl_sec) {
  json::Json data = json::Json::object();
  data["dest"] = std::string(dest_host) + ":" + std::to_string(dest_port);
  data["endpoint"] = "127.0.0.1:" + std::to_string(local_port);
  data["forwardId"] = std::string(forward_id);
  data["host"] = std::string(host_id);
  data["ttlSec"] = ttl_sec;
  return data;
}

asio::awaitable<std::string> hold_net_open_forward(std::shared_ptr<app::AppState> state, std::string tunnel_id,
                                                   std::uint64_t ttl_sec, BridgeReader* reader, EventQueue* queue,
                                                   std::string request_id) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  // The answer reports the TTL unclamped, so with 100000 the client reads 100000 but the timer
  // fires after 86400; a TTL of 30 stays 30.
  deadline.expires_after(std::chrono::seconds(std::min(ttl_sec, kNetOpenTimerMaxSec)));
  // The losers are cancelled; a read left pending is harmless, the connection closes next.
  auto first = co_await (until_deadline(&deadline) || until_client(reader) || until_tunnel_gone(state, tunnel_id));
  // All three alternatives hold a string, so one visitor serves whichever wait won.
  std::string reason = std::visit([](auto& r) { return std::string(r); }, first);

  // Needed even after "tunnel-closed" was ruled out as the reason: the tunnel can end in the same
  // moment as the deadline or the client's line.
  if (auto exists = co_await forward::tunnel_exists(state, tunnel_id); exists) {
    auto stopped = co_await forward::stop_tunnel(state, tunnel_id);
    if (!stopped && !already_gone(stopped.error()))
      write_bridge_event(*queue, Envelope{request_id, event::Notice{"Could not stop the forward cleanly: " + stopped.error()}});
  }
  // The id is moved only here, at its last use; the notice above needs its own copy.
  write_bridge_event(*queue, Envelope{std::move(request_id), event::Closed{reason}});
  co_return reason;
}

}  // namespace otl::agent
