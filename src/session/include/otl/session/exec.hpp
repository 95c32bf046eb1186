#pragma once
// One remote command on a live session, within a time limit and an output limit.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/session/exec_output.hpp"
#include "otl/session/registry.hpp"

namespace otl::session {

// The result, or one of these coded texts: "validation: Command must not be empty",
// kSessionNotFound, "exec: Could not open SSH channel: {}", "exec: Remote command execution
// failed: {}", "ETIMEDOUT: command timed out after {} ms", "exec: Remote command execution was
// rejected by the server".
asio::awaitable<Result<ExecResult>> exec_on_session(LockedSessionRegistry& sessions, std::string id, std::string command,
                                                    std::optional<std::uint64_t> timeout_ms,
                                                    std::optional<std::uint64_t> max_bytes);

}  // namespace otl::session
