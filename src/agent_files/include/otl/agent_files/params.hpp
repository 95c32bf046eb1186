#pragma once
// The bridge methods' parameter records, how a request's `params` decodes into them, and the
// code a failure text gets on the bridge. Core only, so the fuzz target runs the decoders alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otl/agent_files/bridge_surface.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

// Texts are taken exactly as sent; an optional text or count that is absent or null is absent.
// "count" fields are non-negative integers that fit in 64 bits.
struct ExecParams {
  std::string host;
  std::string command;
  std::optional<std::uint64_t> timeout_sec;
  bool operator==(const ExecParams&) const = default;
};
struct NetOpenParams {
  std::string host;
  std::string dest;
  std::optional<std::uint64_t> ttl_sec;
  bool operator==(const NetOpenParams&) const = default;
};
struct TaskRunParams {
  std::string host;
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> shell;
  std::optional<std::uint64_t> timeout_sec;
  bool operator==(const TaskRunParams&) const = default;
};
struct AgentRunParams {
  std::string host;
  std::string agent;
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> sandbox;
  std::optional<std::string> custom_command;
  std::optional<std::string> shell;
  std::optional<std::uint64_t> timeout_sec;
  bool operator==(const AgentRunParams&) const = default;
};
struct TaskIdParams {
  std::string id;
  bool operator==(const TaskIdParams&) const = default;
};
// `follow` must be a boolean when given (null is refused); absent is false.
struct TaskLogsParams {
  std::string id;
  bool follow = false;
  bool operator==(const TaskLogsParams&) const = default;
};

constexpr auto record_fields(json::Tag<ExecParams>) {
  using P = ExecParams;
  return json::record("ExecParams", json::required_field("host", &P::host), json::required_field("command", &P::command),
                      json::optional_field("timeoutSec", &P::timeout_sec));
}
constexpr auto record_fields(json::Tag<NetOpenParams>) {
  using P = NetOpenParams;
  return json::record("NetOpenParams", json::required_field("host", &P::host), json::required_field("dest", &P::dest),
                      json::optional_field("ttlSec", &P::ttl_sec));
}
constexpr auto record_fields(json::Tag<TaskRunParams>) {
  using P = TaskRunParams;
  return json::record("TaskRunParams", json::required_field("host", &P::host),
                      json::required_field("command", &P::command), json::optional_field("cwd", &P::cwd),
                      json::optional_field("shell", &P::shell), json::optional_field("timeoutSec", &P::timeout_sec));
}
constexpr auto record_fields(json::Tag<AgentRunParams>) {
  using P = AgentRunParams;
  return json::record("AgentRunParams", json::required_field("host", &P::host),
                      json::required_field("agent", &P::agent), json::required_field("prompt", &P::prompt),
                      json::optional_field("cwd", &P::cwd), json::optional_field("model", &P::model),
                      json::optional_field("sandbox", &P::sandbox),
                      json::optional_field("customCommand", &P::custom_command),
                      json::optional_field("shell", &P::shell), json::optional_field("timeoutSec", &P::timeout_sec));
}
constexpr auto record_fields(json::Tag<TaskIdParams>) {
  return json::record("TaskIdParams", json::required_field("id", &TaskIdParams::id));
}
constexpr auto record_fields(json::Tag<TaskLogsParams>) {
  using P = TaskLogsParams;
  return json::record("TaskLogsParams", json::required_field("id", &P::id), json::optional_field("follow", &P::follow));
}
// The row name of each record, so a method's body and its row cannot name different records.
template <class P>
constexpr ParamsRecordId params_record_of = ParamsRecordId::none;
template <>
inline constexpr ParamsRecordId params_record_of<ExecParams> = ParamsRecordId::exec;
template <>
inline constexpr ParamsRecordId params_record_of<NetOpenParams> = ParamsRecordId::net_open;
template <>
inline constexpr ParamsRecordId params_record_of<TaskRunParams> = ParamsRecordId::task_run;
template <>
inline constexpr ParamsRecordId params_record_of<AgentRunParams> = ParamsRecordId::agent_run;
template <>
inline constexpr ParamsRecordId params_record_of<TaskIdParams> = ParamsRecordId::task_id;
template <>
inline constexpr ParamsRecordId params_record_of<TaskLogsParams> = ParamsRecordId::task_logs;

using json::read_value;
using json::to_ordered_json;

// Reads `params` (object or array form) into the record, or answers the reader's description
// of the first problem without a position (the position would point into a text the client
// never wrote). Null and every other non-container value is refused as the wrong type.
template <class T>
Result<T> decode_params(const json::Json& params);
extern template Result<ExecParams> decode_params<ExecParams>(const json::Json&);
extern template Result<NetOpenParams> decode_params<NetOpenParams>(const json::Json&);
extern template Result<TaskRunParams> decode_params<TaskRunParams>(const json::Json&);
extern template Result<AgentRunParams> decode_params<AgentRunParams>(const json::Json&);
extern template Result<TaskIdParams> decode_params<TaskIdParams>(const json::Json&);
extern template Result<TaskLogsParams> decode_params<TaskLogsParams>(const json::Json&);

// "Invalid parameters for {method}: {description}", answered with code validation.
std::string invalid_params_message(std::string_view method, std::string_view description);

// The code a failure text gets on the bridge, by its wording (ASCII letters compared without
// case): not_ready, validation, not_found, authentication, ETIMEDOUT, else internal.
std::string classify_bridge_error(std::string_view text);

// The error event for a failure text of another component: a leading code of the program's
// own ("not_found: SSH connection not found") is not part of what the client reads, so the
// message is the text after it; the code is classify_bridge_error of that message.
event::Error bridge_error_of(std::string_view text);

// The time limit of ssh.exec, task.run, task.retry and agent.run from `timeoutSec`: absent
// gives 300 s, a value above 0 at most 86,400 s, and 0 no limit (a limit a year ahead).
inline constexpr std::uint64_t kDefaultCommandTimeoutSec = 300;
inline constexpr std::uint64_t kMaxCommandTimeoutSec = 86400;
inline constexpr std::uint64_t kUnlimitedCommandTimeoutSec = 31'536'000;
std::chrono::seconds bridge_time_limit(std::optional<std::uint64_t> timeout_sec);

}  // namespace otl::agent
