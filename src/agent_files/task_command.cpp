/*
 * Builds the command text for a remote shell and words the answers for tasks that cannot be
 * cancelled or retried. parse_remote_shell picks the shell, and wrap_command_with_cwd then puts a
 * directory change in front of the command, quoted by the rules of that shell. Only the directory
 * is quoted; the command is passed on as it stands.
 */
#include "otl/agent_files/task_command.hpp"

#include <algorithm>
#include <array>

#include "otl/core/text.hpp"

namespace otl::agent {

std::string_view remote_shell_name(RemoteShell shell) {
  switch (shell) {
    case RemoteShell::cmd: return "cmd";
    case RemoteShell::powershell: return "powershell";
    case RemoteShell::posix: break;
  }
  return "posix";
}

// A missing or blank option means posix. The names are case-sensitive, so "CMD" is refused.
Result<RemoteShell> parse_remote_shell(std::optional<std::string_view> shell) {
  const std::string_view text = shell ? trim_unicode(*shell) : std::string_view{};
  if (text.empty() || text == "posix") return RemoteShell::posix;
  if (text == "cmd") return RemoteShell::cmd;
  if (text == "powershell") return RemoteShell::powershell;
  return err("--shell must be posix, cmd or powershell, got `" + std::string(text) + "`");
}

std::string quote_posix(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside POSIX single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// PowerShell ends a single-quoted string at the ASCII quote and at the four typographic single
// quotes U+2018..U+201B alike, so each of them is doubled, keeping its own form.
std::string quote_powershell(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && text[i + 2] >= '\x98' &&
        text[i + 2] <= '\x9B') {
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      // The quote is three bytes long; the loop's own increment skips the third.
      i += 2;
      continue;
    }
    out += c;
  }
  out += '\'';
  return out;
}

// Double quotes do not stop cmd from expanding %NAME%, and a quote or newline would end the quoted
// text early, so these characters are refused, not escaped.
Result<std::string> quote_cmd(std::string_view text) {
  if (text.find_first_of("\"%\r\n") != std::string_view::npos) {
    return err("--cwd must not contain `\"`, `%` or newlines for --shell cmd");
  }
  return "\"" + std::string(text) + "\"";
}

Result<std::string> wrap_command_with_cwd(std::optional<std::string_view> cwd, std::string_view command,
                                          RemoteShell shell) {
  const std::string_view dir = cwd ? trim_unicode(*cwd) : std::string_view{};
  // A missing or blank directory leaves the command unchanged.
  if (dir.empty()) return std::string(command);
  switch (shell) {
    case RemoteShell::cmd: {
      OTL_ASSIGN(std::string quoted, quote_cmd(dir));
      // The /d switch lets cd change the drive as well as the directory.
      return "cd /d " + quoted + " && " + std::string(command);
    }
    case RemoteShell::powershell:
      // With -LiteralPath, characters such as [ and ] in the directory are not read as wildcards.
      return "Set-Location -LiteralPath " + quote_powershell(dir) + "; " + std::string(command);
    case RemoteShell::posix: break;
  }
  // The && keeps the command from running in the wrong place when cd fails. "/srv/my app" and "ls"
  // give: cd '/srv/my app' && ls.
  return "cd " + quote_posix(dir) + " && " + std::string(command);
}

// Running, succeeded and unknown statuses are not retryable. The last message of
// task_status_not_retryable_message names the same five statuses, so the two must change together.
bool is_retryable_status(std::string_view status) {
  constexpr std::array<std::string_view, 5> retryable{task_status::error, task_status::failed, task_status::timeout,
                                                      task_status::cancelled, task_status::interrupted};
  return std::find(retryable.begin(), retryable.end(), status) != retryable.end();
}

json::Json task_record_value(const TaskRecord& record) { return json::Json(task_record_json(record)); }

std::string task_not_running_message(std::string_view id) {
  return "Task " + std::string(id) +
         " is not running in this agent bridge; only an actively running task can be cancelled";
}

std::string agent_task_not_retryable_message(std::string_view id, std::string_view agent) {
  return "Task " + std::string(id) + " is an agent task (" + std::string(agent) +
         ") and cannot be retried from its record: an agent prompt is never persisted, so the run would have no "
         "prompt. Enter the prompt again in the app's Agents page";
}

// Expects a status that is_retryable_status turned down and does not check this itself: a
// retryable one would reach the last message and be called not retryable.
std::string task_status_not_retryable_message(std::string_view id, std::string_view status) {
  const std::string task(id);
  if (status == task_status::running) {
    return "Task " + task + " is still running, so it cannot be retried; only a finished task can be re-run. " +
           "Stop it first with `otl task cancel " + task + "`";
  }
  if (status == task_status::succeeded) {
    return "Task " + task +
           " succeeded and needs no retry: an ordinary task offers no \"run again\". Start a new task with `otl "
           "task run`";
  }
  return "Task " + task + " ended as " + std::string(status) +
         ", which is not a retryable state; only failed, cancelled, timeout, error and interrupted tasks can be "
         "retried";
}

}  // namespace otl::agent
