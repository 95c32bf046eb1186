/*
 * Settles a command's limits, cuts chunks from both streams to one shared budget and renders the
 * finished result as JSON, so heavy output on one stream leaves less room for the other.
 */
#include "otl/session/exec_output.hpp"

#include <algorithm>

namespace otl::session {

json::OrderedJson to_ordered_json(const ExecResult& r) {
  json::OrderedJson j = json::OrderedJson::object();
  // Null means no exit status was received, which stays distinct from exit code 0.
  j["code"] = r.code ? json::OrderedJson(*r.code) : json::OrderedJson(nullptr);
  j["signal"] = r.signal ? json::OrderedJson(*r.signal) : json::OrderedJson(nullptr);
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["truncated"] = r.truncated;
  j["durationMs"] = r.duration_ms;
  return j;
}

namespace {
std::uint64_t clamp_limit(std::optional<std::uint64_t> value, std::uint64_t fallback, std::uint64_t cap) {
  if (!value) return fallback;
  return std::clamp<std::uint64_t>(*value, 1, cap);
}
}  // namespace

ExecLimits effective_exec_limits(std::optional<std::uint64_t> timeout_ms, std::optional<std::uint64_t> max_bytes) {
  return {clamp_limit(timeout_ms, kExecDefaultTimeoutMs, kExecMaxTimeoutMs),
          clamp_limit(max_bytes, kExecDefaultMaxBytes, kExecMaxBytes)};
}

void push_exec_output(ExecOutput& output, std::string_view bytes, ExecStream stream) {
  std::uint64_t room = output.budget > output.stored ? output.budget - output.stored : 0;
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  // With a budget of 10 and 8 stored, a 5-byte chunk keeps 2 bytes and sets the flag; a 2-byte
  // chunk fits exactly and leaves it unchanged.
  if (take < bytes.size()) output.truncated = true;
  if (take == 0) return;
  (stream == ExecStream::err ? output.err : output.out).append(bytes.substr(0, take));
  output.stored += take;
}

std::string exit_signal_name(std::string_view signal) { return std::string(signal); }

}  // namespace otl::session
