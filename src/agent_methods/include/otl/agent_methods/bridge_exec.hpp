#pragma once
// The run of ssh.exec once the host steps have passed, and its output sink.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/agent_methods/dispatch.hpp"
#include "otl/session/exec_pump.hpp"

namespace otl::agent {

// Raw output of one ssh.exec run, both streams together, counted before Base64.
inline constexpr std::uint64_t kBridgeExecOutputLimit = 8u << 20;

// The sink of ssh.exec: each chunk becomes at most one stdout or stderr event (its part within
// the budget); a chunk that crosses the budget answers stop.
session::ExecOutputSink emit_exec_output(std::shared_ptr<EventQueue> queue, std::string id,
                                         std::shared_ptr<std::uint64_t> budget);

// Runs the command on the live session of `connection_id` under the time limit of `timeout_sec`
// and the output budget, stopped by the client's leaving; writes the completion line and sends
// the final exit or error (nothing once the client left, which closes the connection).
asio::awaitable<After> run_bridge_exec(BridgeCall& call, const AuditEntry& entry, std::string connection_id,
                                       std::string command, std::optional<std::uint64_t> timeout_sec);

}  // namespace otl::agent
