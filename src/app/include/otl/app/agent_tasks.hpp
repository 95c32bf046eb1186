#pragma once
// The desktop program's agent commands: starting a coding-agent run and cancelling a task go
// through the bridge client to whichever process serves the data directory; listing tasks and
// reading a task's log read the task files directly, so they work while no bridge serves.
// Blocking: the command bodies run these on the blocking pool. Failures are coded texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"

namespace otl::app {

inline constexpr std::size_t kAgentPromptMaxBytes = 49152;
inline constexpr std::uint64_t kAgentTaskListDefault = 50;
inline constexpr std::uint64_t kAgentTaskLogDefault = 65536;
inline constexpr std::uint64_t kAgentTaskLogMin = 4096;
inline constexpr std::uint64_t kAgentTaskLogMax = 1048576;

struct AgentStartInput {
  std::string host;
  std::string agent;
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> sandbox;
  std::optional<std::string> shell;
  std::optional<std::string> custom_command;
  std::optional<std::uint64_t> timeout_sec;
};

constexpr auto record_fields(json::Tag<AgentStartInput>) {
  using A = AgentStartInput;
  return json::record("AgentStartInput", json::required_field("host", &A::host), json::required_field("agent", &A::agent),
                      json::required_field("prompt", &A::prompt), json::optional_field("cwd", &A::cwd),
                      json::optional_field("model", &A::model), json::optional_field("sandbox", &A::sandbox),
                      json::optional_field("shell", &A::shell),
                      json::optional_field("customCommand", &A::custom_command),
                      json::optional_field("timeoutSec", &A::timeout_sec));
}

struct TaskLogTail {
  std::string text;
  bool truncated = false;
};

constexpr auto record_fields(json::Tag<TaskLogTail>) {
  return json::record("TaskLogTail", json::required_field("text", &TaskLogTail::text),
                      json::required_field("truncated", &TaskLogTail::truncated));
}
using json::read_value;
using json::to_ordered_json;

// The prompt's length written as a JSON string, without the quotation marks.
std::size_t json_escaped_length(std::string_view text);
// The two size checks of a prompt (`validation`).
Result<void> check_agent_prompt(std::string_view prompt);
// The `agent.run` parameters: every member present, null when not given.
json::Json agent_run_params(const AgentStartInput& input);

// The started task's record in compact form.
Result<std::string> agent_start_command(const std::filesystem::path& data_dir, const AgentStartInput& input);
// A JSON array of the agent task records, newest first.
Result<std::string> agent_tasks_list_command(const std::filesystem::path& data_dir, std::optional<std::uint64_t> limit);
Result<TaskLogTail> agent_task_log_command(const std::filesystem::path& data_dir, const std::string& task_id,
                                           std::optional<std::uint64_t> max_bytes);
Result<json::OrderedJson> agent_task_cancel_command(const std::filesystem::path& data_dir, const std::string& task_id);

// The last `max_bytes` (held to 4 KiB..1 MiB) of the task's output.log; uncoded texts.
Result<TaskLogTail> read_task_log_tail(const std::filesystem::path& tasks_dir, std::string_view task_id,
                                       std::uint64_t max_bytes);

}  // namespace otl::app
