#pragma once
// The persisted record of one agent task and its JSON forms. The same record is meta.json
// (pretty), the `task` bridge event and the desktop program's results (compact), and the
// result of task.status (a generic value with the same members).
//
// Member order is fixed. Seven optional members (agent, shell, timeoutSec, model, sandbox,
// customCommand, retryOf) are left out when absent; five (cwd, exitCode, signal, finishedAt,
// error) are always written, as null when absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

// Statuses a record can hold ("cancel_requested" is an answer, never stored).
namespace task_status {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view succeeded = "succeeded";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view timeout = "timeout";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view interrupted = "interrupted";
}  // namespace task_status

struct TaskRecord {
  std::string id;
  std::string host_id;
  std::string host;
  std::string command;  // without the runner's working-directory prefix
  std::optional<std::string> cwd{};
  std::optional<std::string> agent{};  // "pi", "codex", "custom"; absent on plain command tasks
  std::optional<std::string> shell{};
  std::optional<std::uint64_t> timeout_sec{};
  std::optional<std::string> model{};
  std::optional<std::string> sandbox{};
  std::optional<std::string> custom_command{};
  std::optional<std::string> retry_of{};
  std::string status;
  std::optional<std::int32_t> exit_code{};
  std::optional<std::string> signal{};
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at{};
  std::string stdout_path;
  std::string stderr_path;
  std::string log_path;
  std::optional<std::string> error{};

  bool operator==(const TaskRecord&) const = default;
};

// Both forms of the record: its reader (objects only; unknown keys ignored) and its writer.
constexpr auto record_fields(json::Tag<TaskRecord>) {
  using R = TaskRecord;
  constexpr auto omit = json::Absent::omit;
  return json::object_record(
      "TaskRecord", json::required_field("id", &R::id), json::required_field("hostId", &R::host_id),
      json::required_field("host", &R::host), json::required_field("command", &R::command),
      json::optional_field("cwd", &R::cwd), json::optional_field("agent", &R::agent, omit),
      json::optional_field("shell", &R::shell, omit), json::optional_field("timeoutSec", &R::timeout_sec, omit),
      json::optional_field("model", &R::model, omit), json::optional_field("sandbox", &R::sandbox, omit),
      json::optional_field("customCommand", &R::custom_command, omit),
      json::optional_field("retryOf", &R::retry_of, omit), json::required_field("status", &R::status),
      json::optional_field("exitCode", &R::exit_code), json::optional_field("signal", &R::signal),
      json::required_field("startedAt", &R::started_at), json::optional_field("finishedAt", &R::finished_at),
      json::required_field("stdoutPath", &R::stdout_path), json::required_field("stderrPath", &R::stderr_path),
      json::required_field("logPath", &R::log_path), json::optional_field("error", &R::error));
}
using json::read_value;
using json::to_ordered_json;

// What a runner hands to create_task_record; copied into the record unchanged.
struct TaskSpec {
  std::string host_id;
  std::string host;
  std::string command;
  std::optional<std::string> cwd{};
  std::optional<std::string> agent{};
  std::optional<std::string> shell{};
  std::optional<std::uint64_t> timeout_sec{};
  std::optional<std::string> model{};
  std::optional<std::string> sandbox{};
  std::optional<std::string> custom_command{};
  std::optional<std::string> retry_of{};
};

// The record as a JSON value in member order. Building it cannot fail; writing it out fails
// on text that is not UTF-8.
json::OrderedJson task_record_json(const TaskRecord& record);

// Appends the compact form to `out`. On failure (text that is not UTF-8) `out` is unchanged
// and the error is "Could not encode the task record: {}".
Result<void> serialize_task_record(const TaskRecord& record, std::string& out);

// The pretty form of meta.json: one member a line, two-space indent, no final newline.
// Fails with "Could not encode the task record: {}".
Result<std::string> task_record_pretty(const TaskRecord& record);

// Reads meta.json (or any text holding one record object). The nine always-present members
// are required; optional ones may be missing or null; unknown keys are ignored; a repeated
// member, a wrong type, a value out of range or trailing text is refused with line and column.
Result<TaskRecord> read_task_record_json(std::string_view text);

// Nothing, or one of three texts: the length (1-128 bytes), the characters
// (A-Z a-z 0-9 - _ .), or a leading "." or ".." anywhere.
Result<void> validate_task_id(std::string_view id);

}  // namespace otl::agent
