#pragma once
// The pieces of a command task that touch neither the network nor the runtime: the remote
// shell and the working-directory prefix of the command line, the time limit of a bridge
// command, which statuses a retry accepts, and the texts the task methods answer with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otl/agent_files/task_record.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

enum class RemoteShell { posix, cmd, powershell };

// "posix", "cmd", "powershell".
std::string_view remote_shell_name(RemoteShell shell);

// Trimmed; absent or blank is posix; otherwise exactly one of the three names (case-sensitive),
// else "--shell must be posix, cmd or powershell, got `{trimmed}`".
Result<RemoteShell> parse_remote_shell(std::optional<std::string_view> shell);

// Single quotes around the text, each single quote inside written as '\''.
std::string quote_posix(std::string_view text);
// Single quotes around the text, each single quote inside doubled.
std::string quote_powershell(std::string_view text);
// Double quotes around the text; cmd has no escape for these, so a double quote, a percent
// sign, a carriage return or a line feed is refused with
// "--cwd must not contain `\"`, `%` or newlines for --shell cmd".
Result<std::string> quote_cmd(std::string_view text);

// The command line that runs `command` in `cwd` (trimmed; absent or blank leaves the command
// as it is): "cd {} && {}" (posix), "cd /d {} && {}" (cmd), "Set-Location -LiteralPath {}; {}"
// (powershell), with the cwd quoted for that shell.
Result<std::string> wrap_command_with_cwd(std::optional<std::string_view> cwd, std::string_view command,
                                          RemoteShell shell);

// True for exactly "error", "failed", "timeout", "cancelled" and "interrupted".
bool is_retryable_status(std::string_view status);

// The record as task.status answers it: the record's members and absent-value rules, as a
// generic value (keys in byte order).
json::Json task_record_value(const TaskRecord& record);

// "Task {id} is not running in this agent bridge; only an actively running task can be cancelled".
std::string task_not_running_message(std::string_view id);
// Why an agent task cannot be re-run from its record.
std::string agent_task_not_retryable_message(std::string_view id, std::string_view agent);
// Why a task in `status` (not retryable) cannot be re-run; the text differs for running,
// succeeded and every other status.
std::string task_status_not_retryable_message(std::string_view id, std::string_view status);

}  // namespace otl::agent
