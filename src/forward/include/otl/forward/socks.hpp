#pragma once
// SOCKS5 dynamic forwards (no authentication, CONNECT only): the per-client server and the
// dynamic branch of start_forward.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/result.hpp"
#include "otl/forward/socks_wire.hpp"
#include "otl/store/config_store.hpp"

namespace otl::forward {

// Bounds the negotiation and the channel open of one client.
inline constexpr std::chrono::seconds kSocksNegotiationBound{10};
// How long a refused command or address type lingers reading what the client still sends.
inline constexpr std::chrono::milliseconds kSocksDrainBound{250};

// The dynamic branch of start_forward: success when the proxy runs (started now or before).
asio::awaitable<Result<void>> start_dynamic_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                    store::ForwardDefinition definition);

}  // namespace otl::forward
