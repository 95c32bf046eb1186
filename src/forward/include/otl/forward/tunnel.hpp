#pragma once
// Loopback tunnels: a listener on 127.0.0.1 whose every client is carried through a
// direct-tcpip channel of a connection's session. One routine starts them for saved local
// forwards, for tunnel_start and for the agent bridge's net.open; stop_tunnel and
// tunnel_exists work by id on every kind of runtime.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"

namespace otl::forward {

struct TunnelInfo {
  std::string id;
  std::uint16_t local_port = 0;  // the port the listener really bound
};

inline constexpr std::string_view kTunnelNotFound = "Tunnel not found";
inline constexpr std::string_view kForwardAlreadyActive = "Forward is already active";

// With a forward id that is not blank, starts that saved loopback local definition (which must
// match the request); otherwise an unsaved tunnel "tunnel-{n}". localPort 0 binds any free port.
// The agent bridge calls it with localPort 0 and no forward id.
asio::awaitable<Result<TunnelInfo>> start_loopback_tunnel(std::shared_ptr<app::AppState> state,
                                                          std::string connection_id, std::string remote_host,
                                                          std::uint16_t local_port, std::uint16_t remote_port,
                                                          std::optional<std::string> forward_id);

// True while a runtime with the id is registered in either map.
asio::awaitable<bool> tunnel_exists(std::shared_ptr<app::AppState> state, std::string id);

// Removes the runtime with the id (of any kind and connection) and stops it; "not_found:
// Tunnel not found" when none is registered. When it answers, the runtime has fully stopped.
asio::awaitable<Result<void>> stop_tunnel(std::shared_ptr<app::AppState> state, std::string id);

// The local branch of start_forward: success when the forward runs (started now or before).
asio::awaitable<Result<void>> start_local_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                  store::ForwardDefinition definition);

}  // namespace otl::forward
