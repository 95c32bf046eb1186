#pragma once
// The one routine that turns a connect request into a live, registered session with an SFTP
// channel, directly or through up to four ProxyJump hops.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/session/connect_request.hpp"
#include "otl/session/context.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/session/host_key_pin.hpp"

namespace otl::session {

inline constexpr int kNetworkStepSeconds = 20;

// The connection id, or a failure text: a step that ran out of time coded ETIMEDOUT, any other
// failure in words for classify_session_error (the contract gives those codes by wording). With `remember`
// the id of a saved connection is added to `activeSessions`; without it (the agent bridge)
// `activeSessions` is never changed.
asio::awaitable<Result<std::string>> connect_session(SessionContext ctx, ConnectRequest request, bool remember);

struct TransportResult {
  std::shared_ptr<ssh::Connection> target;
  std::shared_ptr<ssh::SftpSession> sftp;
};
// Builds the chain hop by hop, authenticates each hop and the target, and opens SFTP. On
// failure `hops` holds every hop established so far, for the caller's teardown.
asio::awaitable<Result<TransportResult>> open_ssh_transport(const ConnectRequest& request, std::string host,
                                                            std::uint16_t port, HostKeyPolicy policy,
                                                            std::shared_ptr<ssh::RemoteForwardListenerList> listeners,
                                                            HopHandleList& hops);

// The engine's settings for every connection: 20 s steps, 15 s keepalive with 3 probes
// allowed, 120 s inactivity.
ssh::ConnectionOptions build_client_config();

Result<HostKeyPolicy> parse_host_key_policy(std::string_view text);
Result<void> check_jump_chain(std::string_view target_host, std::uint16_t target_port, const std::vector<JumpConnect>& hops);
std::string next_connection_id();
// Trimmed, one enclosing pair of square brackets removed.
std::string strip_host_brackets(std::string_view host);
// "Jump host {n} ({trimmed host}:{port})"
std::string format_jump_label(std::size_t n, const JumpConnect& hop);

}  // namespace otl::session
