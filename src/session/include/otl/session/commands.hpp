#pragma once
// The bodies of the session domain's commands and the start-up reconnect. Command bodies
// answer their JSON result or the command error value.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "otl/core/error.hpp"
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

// Records keep their declared key order.
using CommandOutcome = std::variant<json::OrderedJson, AppError>;

asio::awaitable<CommandOutcome> session_connect_command(SessionContext ctx, ConnectRequest request);
asio::awaitable<CommandOutcome> ssh_connect_command(SessionContext ctx, std::string host, std::uint16_t port,
                                                    std::string username, std::string password,
                                                    std::optional<std::string> credential_name);
// Every saved connection as {id, state}; sessions whose connection ended are torn down first.
asio::awaitable<CommandOutcome> session_status_command(SessionContext ctx);
asio::awaitable<CommandOutcome> ssh_disconnect_command(SessionContext ctx, std::string connection_id);
asio::awaitable<CommandOutcome> exec_command(SessionContext ctx, std::string connection_id, std::string command,
                                             std::optional<std::uint64_t> timeout_ms,
                                             std::optional<std::uint64_t> max_bytes);

}  // namespace otl::session
