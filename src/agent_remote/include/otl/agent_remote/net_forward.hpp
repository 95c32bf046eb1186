#pragma once
// The open phase of a `net.open` forward: the loopback tunnel runs (subsystem 5 carries its
// data) while the request's connection stays open and silent. The forward lives exactly as
// long as that: its time to live, the client's next line or its leaving, or the tunnel going
// away from elsewhere ends it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "otl/agent/bridge_host.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/state/app_state.hpp"

namespace otl::agent {

// The forward's timer never runs longer than this, whatever the answer says its TTL is.
inline constexpr std::uint64_t kNetOpenTimerMaxSec = 86400;

// The `data` of the answer, keys in ascending order.
json::Json net_open_answer(std::string_view dest_host, std::uint16_t dest_port, std::uint16_t local_port,
                           std::string_view forward_id, std::string_view host_id, std::uint64_t ttl_sec);

// Waits for the first of: the TTL (bounded as above) passing ("ttl"), a line from the client
// ("client-request"), the client leaving ("client-disconnected"), the tunnel missing at one of
// the checks every second ("tunnel-closed"). Then stops the tunnel when it still runs (a
// failure other than a not-found is told in a `notice`) and queues `closed`. Answers the reason.
asio::awaitable<std::string> hold_net_open_forward(std::shared_ptr<app::AppState> state, std::string tunnel_id,
                                                   std::uint64_t ttl_sec, BridgeReader* reader, EventQueue* queue,
                                                   std::string request_id);

}  // namespace otl::agent
