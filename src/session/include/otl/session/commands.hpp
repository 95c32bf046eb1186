#pragma once
// The bodies of the session domain's commands and the start-up reconnect.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/core/json.hpp"
#include "otl/core/result.hpp"
#include "otl/session/connect_request.hpp"
#include "otl/session/context.hpp"

namespace otl::session {

// connect_session with `remember` on, then, for a saved connection with restoreForwards and
// forwards, a detached restore of its saved forwards; at most one restore per id is pending.
asio::awaitable<Result<std::string>> connect_and_restore_forwards(SessionContext ctx, ConnectRequest request);

// Removes the id's pending restore when it still holds exactly this generation.
void clear_restore_generation(const SessionContext& ctx, const std::string& id, std::uint64_t generation);

// The start-up task: the remembered connections one after another; every failure dropped.
asio::awaitable<void> restore_active_sessions(SessionContext ctx);

// The session domain's command bodies. Each failure text is coded where its cause is known
// (the registry's not_found, the exec runner's codes); a connect's failures stay in words for
// classify_session_error, as the contract gives their codes by wording.
asio::awaitable<Result<json::Json>> session_connect_command(SessionContext ctx, ConnectRequest request);
asio::awaitable<Result<json::Json>> ssh_connect_command(SessionContext ctx, std::string host, std::uint16_t port,
                                                        std::string username, std::string password,
                                                        std::optional<std::string> credential_name);
// Every saved connection as {id, state}; sessions whose connection ended are torn down first.
asio::awaitable<Result<json::OrderedJson>> session_status_command(SessionContext ctx);
// kSessionNotFound when nothing was registered; any other failure (the `activeSessions` write)
// is internal.
asio::awaitable<Result<void>> ssh_disconnect_command(SessionContext ctx, std::string connection_id);
asio::awaitable<Result<json::OrderedJson>> exec_command(SessionContext ctx, std::string connection_id,
                                                        std::string command, std::optional<std::uint64_t> timeout_ms,
                                                        std::optional<std::uint64_t> max_bytes);

}  // namespace otl::session
