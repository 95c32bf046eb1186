// agent.run: a coding agent run as a command task on a saved host. The checks, command lines
// and approval display are agent_run.cpp; the prechecks, the prompt upload and its removal
// agent_remote.cpp.
#include "otl/agent_remote/agent_remote.hpp"
#include "otl/agent_files/agent_run.hpp"
#include "otl/agent_methods/bridge_methods.hpp"
#include "otl/agent/task_runner.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/session/exec_pump.hpp"

namespace otl::agent {

namespace {

// Takes an agent request from validation to a running task on a saved host, and each step must
// succeed before the next starts. A plan is checked, the host resolved, and a command with a
// placeholder prompt path is put through policy and approval. After the connect come the prechecks
// and the prompt upload, which yields the real path for the final command lines. The shared task
// runner then runs the command, and the prompt file is removed afterwards. Failures after the
// connect go through end_run, which audits before it answers.
AgentRunRequest request_of(const AgentRunParams& p) {
  return AgentRunRequest{p.agent, p.prompt, p.cwd, p.model, p.sandbox, p.custom_command, p.shell};
}

// A failure after the connect: its completion line with `reason`, then the error.
asio::awaitable<After> end_run(BridgeCall& call, const AuditEntry& entry, std::string reason, std::string code,
                               std::string message) {
  AuditEntry completion = audit_completion_entry(entry);
  audit_set_reason(completion, reason);
  co_await audit(call, std::move(completion));
  send_bridge_error(*call.queue, call.id(), code, message);
  co_return After::keep_open;
}

// Detached: nobody waits for the prompt to go.
asio::awaitable<void> run_prompt_cleanup(std::shared_ptr<app::AppState> state, std::string connection_id,
                                         std::string path) {
  co_await remove_remote_prompt(state->sessions, std::move(connection_id), std::move(path));
}

}  // namespace

asio::awaitable<After> run_agent_run(BridgeCall& call, const AgentRunParams& params) {
  auto plan = check_agent_run_request(request_of(params));
  if (!plan) {
    send_bridge_error(*call.queue, call.id(), "validation", plan.error());
    co_return After::keep_open;
  }
  auto profile = co_await resolve_saved_host(call, params.host);
  if (!profile) co_return After::keep_open;
  // The real prompt path is not known until the upload, so policy, approval and the first audit
  // digest work on a command with the placeholder in its place. A plan that cannot be built into a
  // command is thus refused before anything is audited or connected.
  auto placeholder = build_builtin_agent_command(*plan, kAgentPromptPlaceholder);
  if (!placeholder) {
    send_bridge_error(*call.queue, call.id(), "validation", placeholder.error());
    co_return After::keep_open;
  }
  const std::string agent(agent_kind_name(plan->agent));

  AuditEntry entry = host_request_entry(call, *profile);
  audit_set_agent(entry, agent);
  audit_set_prompt_digest(entry, plan->prompt);
  audit_set_command_digest(entry, *placeholder);
  audit_set_cwd(entry, plan->cwd);
  if (auto allowed = co_await enforce_host_and_command_policy(call, entry, *profile, *placeholder); !allowed) co_return After::keep_open;

  ApprovalRequest shown;
  shown.command = *placeholder;
  shown.cwd = plan->cwd;
  shown.display = build_agent_approval_display(*plan, profile->name);
  // A client that left while parked ends the connection at its next read.
  if (auto outcome = co_await await_approval(call, entry, *profile, shown); outcome != ApprovalOutcome::proceed) co_return After::keep_open;

  if (auto connected = co_await connect_for_request(call, entry, *profile); !connected) co_return After::keep_open;
  auto& sessions = call.methods->state->sessions;
  if (auto failed = co_await run_agent_prechecks(sessions, profile->id, plan->agent); failed) {
    // A precheck may name its own code; otherwise the code is classified from the cause. The same
    // word serves as audit reason and client code.
    const std::string code = failed->code ? *failed->code : classify_bridge_error(failed->cause);
    co_return co_await end_run(call, entry, code, code, failed->message);
  }
  auto path = co_await upload_agent_prompt(sessions, profile->id, plan->prompt, next_prompt_file_name());
  if (!path) co_return co_await end_run(call, entry, "prompt_upload_failed", "internal", path.error());

  auto record_line = build_builtin_agent_command(*plan, *path);
  // If the first build failed, its error is carried over into run_line, so the single check below
  // covers both builds.
  auto run_line = record_line ? build_agent_command(*plan, *path) : record_line;
  if (!run_line) {
    // The prompt is already on the host and no task will run to its end, so the file is removed
    // here before the error is answered.
    co_await remove_remote_prompt(sessions, profile->id, *path);
    co_return co_await end_run(call, entry, "prompt_command_failed", "validation", run_line.error());
  }
  // The admitted entry is a copy whose digest covers the command with the real path; the original
  // entry keeps the placeholder digest.
  AuditEntry admitted = entry;
  audit_set_command_digest(admitted, *record_line);
  co_await audit_admitted(call, admitted);

  TaskSpec spec;
  spec.host_id = profile->id;
  spec.host = std::string(trim_unicode(params.host));
  // The task record keeps record_line, while run_line is what the runner executes. The audit
  // digest above is taken from the recorded one.
  spec.command = *record_line;
  spec.cwd = plan->cwd;
  spec.agent = agent;
  spec.shell = std::string(remote_shell_name(plan->shell));
  spec.timeout_sec = params.timeout_sec;
  spec.model = plan->model;
  spec.sandbox = std::string(sandbox_word(plan->sandbox));
  spec.custom_command = plan->custom_command;
  CommandTaskRun run;
  run.queue = call.queue;
  run.request_id = call.id();
  run.data_dir = call.data_dir();
  run.audit = call.policy.audit;
  run.request_entry = admitted;
  run.store = call.bridge->tasks;
  run.running = call.bridge->running;
  run.spec = std::move(spec);
  run.command_line = *run_line;
  run.time_limit = bridge_time_limit(params.timeout_sec);
  run.exec = session_executor(call, profile->id);
  // The runner gets a pointer into this coroutine's frame, so it must be awaited here and not
  // spawned.
  co_await run_command_task(&run);
  // The cleanup starts after the run has returned, since the command refers to the file. It takes
  // its arguments by value and so does not depend on this call.
  runtime().spawn(run_prompt_cleanup(call.methods->state, profile->id, *path));
  co_return After::keep_open;
}

}  // namespace otl::agent
