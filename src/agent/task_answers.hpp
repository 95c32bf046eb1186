/*
 * Turns refusals, results and failure texts into events on the connection's queue under the
 * request's id, and appends audit lines off the async threads. Failures known only by their text
 * get their code from classify_bridge_error(); policy refusals bring their own.
 */
#pragma once
// The answer and audit routines the task methods use.
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "otl/agent/audit.hpp"
#include "otl/agent/policy.hpp"
#include "otl/agent/wire.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

inline void send_bridge_error(EventQueue& queue, const std::string& id, std::string code, std::string message) {
  write_bridge_event(queue, Envelope{id, event::Error{std::move(code), std::move(message)}});
}
inline void send_bridge_error_info(EventQueue& queue, const std::string& id, const PolicyRefusal& refusal) {
  send_bridge_error(queue, id, refusal.code, refusal.message);
}
inline void send_bridge_result(EventQueue& queue, const std::string& id, json::Json data) {
  write_bridge_event(queue, Envelope{id, event::Result{std::move(data)}});
}

inline std::string classify_bridge_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  struct Row {
    std::string_view needle;
    std::string_view code;
  };
  // The first matching row wins, so order decides for texts that fit several: "Host key check
  // timed out" gives authentication, not ETIMEDOUT. Needles are lower case because the text is
  // lowered first; a text that matches none becomes internal.
  static constexpr Row rows[] = {
      {"not initialized", "not_ready"}, {"may only", "validation"},       {"must not be", "validation"},
      {"must not contain", "validation"}, {"must be posix", "validation"}, {"not found", "not_found"},
      {"must be", "validation"},         {"is ambiguous", "validation"},   {"invalid parameters", "validation"},
      {"authentication", "authentication"}, {"host key", "authentication"}, {"timed out", "ETIMEDOUT"},
      {"timeout", "ETIMEDOUT"},
  };
  for (const auto& row : rows)
    if (lower.find(row.needle) != std::string::npos) return std::string(row.code);
  return "internal";
}

// Appends the line on the blocking pool when the policy's audit switch is on.
inline asio::awaitable<void> append_audit_if_on(std::filesystem::path data_dir, const AgentPolicy& policy,
                                                AuditEntry entry) {
  if (!policy.audit) co_return;
  // The lambda owns copies, so the append on the pool thread does not depend on this coroutine's
  // frame.
  auto append = [data_dir, entry] { append_audit_entry(data_dir, entry); };
  co_await runtime().run_blocking(std::move(append));
}

}  // namespace otl::agent
