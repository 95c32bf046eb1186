#pragma once
// The runner of a command task (task.run, task.retry and coding-agent runs): it makes the
// record and the task directory, registers the task in RunningTasks, runs the command line on
// the saved host's session with the task's cancel signal as its stop, writes the three logs,
// streams the output to the requesting client and settles the record. The task goes on when
// its client leaves; only task.cancel or its own limits stop it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "otl/agent_files/audit.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent/task_cancel.hpp"
#include "otl/agent_files/task_log.hpp"
#include "otl/agent_files/task_record.hpp"
#include "otl/agent_files/task_store.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

// One chunk of the command's output; answers false when the run must stop.
using TaskOutputSink = std::function<bool(std::string_view bytes, bool is_stderr)>;

// How the command ended on the host: the fields of the exec run's outcome.
struct TaskExecResult {
  std::optional<std::uint32_t> exit_code{};
  std::optional<std::string> signal{};
  bool timed_out = false;
  bool output_limited = false;
  bool cancelled = false;  // the stop signal won
};

// Makes the wait that completes when the run must stop.
using TaskStopSignal = std::function<asio::awaitable<void>()>;

// Runs the command line on the host within the time limit, handing its output to the sink and
// stopping when the stop signal completes; fails with the exec run's text.
using TaskExecutor = std::function<asio::awaitable<Result<TaskExecResult>>(
    std::string command_line, std::chrono::seconds time_limit, TaskOutputSink sink, TaskStopSignal stop)>;

struct CommandTaskRun {
  std::shared_ptr<EventQueue> queue;
  std::string request_id;
  std::filesystem::path data_dir;  // the audit log's
  bool audit = true;               // the policy's audit switch
  AuditEntry request_entry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<RunningTasks> running;
  TaskSpec spec;
  std::string command_line;  // with the working-directory prefix
  std::chrono::seconds time_limit{};
  TaskExecutor exec;
};

// Event order: `task` (running), the output, `task` (final), then `exit`, `error`, or a
// `notice` and an `error`. Returns once the task has ended.
asio::awaitable<void> run_command_task(CommandTaskRun* run);

}  // namespace otl::agent
