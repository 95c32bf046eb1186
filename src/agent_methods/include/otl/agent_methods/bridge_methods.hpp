#pragma once
// The bodies of the bridge methods, one file a group:
//   bridge_exec.cpp   ssh.exec
//   bridge_tasks.cpp  task.run, task.status, task.logs, task.cancel, task.retry
//   bridge_net.cpp    net.open
//   bridge_agent.cpp  agent.run
//
// The dispatcher (dispatch.cpp) has already loaded the policy, applied the read-only gate,
// selected the method and decoded its parameters when a body runs; a body answers whether
// the connection reads another request. A body reaches the shared steps of dispatch.hpp
// through its BridgeCall:
//   - answers: send_bridge_error / send_bridge_error_info / send_bridge_result /
//     send_bridge_failure (a failure text of another component, code by classify_bridge_error)
//     and send_bridge_notice, all on `*call.queue` with `call.id()`; envelopes of other kinds
//     go through write_bridge_event(*call.queue, Envelope{call.id(), ...});
//   - the host steps in their order: resolve_saved_host (H1), host_request_entry plus the
//     method's fields (H2), enforce_host_and_command_policy or refuse_request (H3),
//     await_approval (H4), audit_admitted (H5), connect_for_request (H6); a command method
//     can run all six with reach_saved_host;
//   - audit(call, entry) for every other line (it honours the policy's audit switch),
//     audit_completion_entry for the completion line;
//   - call.bridge (data directory, task store, running tasks), call.methods (the state and
//     the session context: session routines take call.methods->sessions), call.reader
//     (watch_client_disconnect while a long method runs), call.policy.
#include <asio/awaitable.hpp>

#include "otl/agent_methods/dispatch.hpp"
#include "otl/agent_files/params.hpp"
#include "otl/agent/task_runner.hpp"

namespace otl::agent {

asio::awaitable<After> run_ssh_exec(BridgeCall& call, const ExecParams& params);

asio::awaitable<After> run_task_run(BridgeCall& call, const TaskRunParams& params);
asio::awaitable<After> run_task_status(BridgeCall& call, const TaskIdParams& params);
asio::awaitable<After> run_task_logs(BridgeCall& call, const TaskLogsParams& params);
asio::awaitable<After> run_task_cancel(BridgeCall& call, const TaskIdParams& params);
asio::awaitable<After> run_task_retry(BridgeCall& call, const TaskIdParams& params);

// The task runner's exec routine for a saved host's live session: the command on a new channel,
// raced against the task's cancel signal (never the client: the run goes on without it).
TaskExecutor session_executor(BridgeCall& call, std::string connection_id);

asio::awaitable<After> run_net_open(BridgeCall& call, const NetOpenParams& params);

asio::awaitable<After> run_agent_run(BridgeCall& call, const AgentRunParams& params);

}  // namespace otl::agent
