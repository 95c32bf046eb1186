#pragma once
// The pieces of the one-shot remote command runner that do not touch the network: the result
// record, the output budget shared by both streams, the effective limits and the naming of
// exit signals.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/json.hpp"

namespace otl::session {

inline constexpr std::uint64_t kExecDefaultTimeoutMs = 30000;
inline constexpr std::uint64_t kExecMaxTimeoutMs = 300000;
inline constexpr std::uint64_t kExecDefaultMaxBytes = 1048576;
inline constexpr std::uint64_t kExecMaxBytes = 4194304;

struct ExecResult {
  std::optional<std::uint32_t> code;
  std::optional<std::string> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
};

// {code, signal, stdout, stderr, truncated, durationMs} in this order.
json::OrderedJson to_ordered_json(const ExecResult& r);

struct ExecLimits {
  std::uint64_t timeout_ms = kExecDefaultTimeoutMs;
  std::uint64_t max_bytes = kExecDefaultMaxBytes;
};
// Absent gives the default, 0 gives 1, values above the cap give the cap.
ExecLimits effective_exec_limits(std::optional<std::uint64_t> timeout_ms, std::optional<std::uint64_t> max_bytes);

enum class ExecStream { out, err };

// Raw bytes of both streams under one budget, in arrival order.
struct ExecOutput {
  explicit ExecOutput(std::uint64_t budget) : budget(budget) {}
  std::uint64_t budget;
  std::uint64_t stored = 0;
  std::string out;
  std::string err;
  bool truncated = false;
};

// Appends what still fits of the chunk; the rest is dropped and marks the output truncated.
void push_exec_output(ExecOutput& output, std::string_view bytes, ExecStream stream);

// The exit signal as reported: the library hands over the server's name without a "SIG"
// prefix, so the standard ones read TERM, KILL, ... and any other passes through unchanged.
std::string exit_signal_name(std::string_view signal);

}  // namespace otl::session
