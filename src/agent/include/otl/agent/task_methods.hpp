#pragma once
// The bridge methods on an existing task: task.status, task.logs (once, or following the log
// until the task ends), task.cancel and task.retry. They run inside the dispatch of their
// connection after the policy load, the read-only gate and the parameter decoding; every
// answer goes to the connection's queue.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/agent/audit.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent/policy.hpp"
#include "otl/agent/task_command.hpp"
#include "otl/agent/task_record.hpp"

namespace otl::agent {

inline constexpr std::chrono::milliseconds kTaskFollowPoll{120};

asio::awaitable<void> task_status_method(DispatchInput* in, const AgentPolicy* policy, const std::string* id);
asio::awaitable<void> task_logs_method(DispatchInput* in, const AgentPolicy* policy, const std::string* id,
                                       bool follow);
asio::awaitable<void> cancel_bridge_task(DispatchInput* in, const AgentPolicy* policy, const std::string* id);

// What task.retry runs once its own checks have passed: the new task's spec (retryOf set),
// the command line with its working-directory prefix, the time limit, and the request audit
// entry (task, command digest and cwd of the old record).
struct TaskRetryPlan {
  TaskSpec spec;
  std::string command_line;
  std::chrono::seconds time_limit{};
  AuditEntry entry;
};

// The checks of task.retry before the host steps: the record is loaded, its host must still be
// allowed, it must be a plain command task in a retryable status, and its shell, command and
// cwd must still make a command line. Every refusal has been answered (and audited where a
// line is due); nothing then.
asio::awaitable<std::optional<TaskRetryPlan>> prepare_task_retry(DispatchInput* in, const AgentPolicy* policy,
                                                                 const std::string* id);

}  // namespace otl::agent
