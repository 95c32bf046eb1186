// ssh.exec: one command on a saved host, its output streamed to the client as it arrives.
#include <algorithm>

#include "otl/agent_methods/bridge_methods.hpp"
#include "otl/agent_methods/bridge_exec.hpp"
#include "otl/core/text.hpp"
#include "otl/session/exec_pump.hpp"

namespace otl::agent {

// Runs one command over a saved host's session and turns its output and its end into events for
// the client. run_ssh_exec checks the command and reaches the host, then run_bridge_exec streams
// through the sink built here. The sink and its caller share one byte budget, which stdout and
// stderr draw from together. How the run ended decides the audit line, the closing event and
// whether the connection stays open.
session::ExecOutputSink emit_exec_output(std::shared_ptr<EventQueue> queue, std::string id,
                                         std::shared_ptr<std::uint64_t> budget) {
  return [queue = std::move(queue), id = std::move(id), budget](std::string_view bytes, bool is_stderr) {
    const std::uint64_t left = *budget;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
    if (take > 0) {
      const std::string_view sent = bytes.substr(0, take);
      if (is_stderr) write_bridge_event(*queue, Envelope{id, stderr_event(sent)});
      else write_bridge_event(*queue, Envelope{id, stdout_event(sent)});
      *budget -= take;
    }
    // The answer compares against the budget before this chunk. With 100 bytes left, a chunk of 60
    // passes and leaves 40; a second chunk of 60 is cut to 40 and stops the command. A second
    // chunk of exactly 40 would go on, and the next non-empty chunk would send nothing and stop.
    return left >= bytes.size() ? session::SinkAnswer::go_on : session::SinkAnswer::stop;
  };
}

asio::awaitable<After> run_bridge_exec(BridgeCall& call, const AuditEntry& entry, std::string connection_id,
                                       std::string command, std::optional<std::uint64_t> timeout_sec) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(bridge_time_limit(timeout_sec));
  auto budget = std::make_shared<std::uint64_t>(kBridgeExecOutputLimit);
  const session::ExecOutputSink sink = emit_exec_output(call.queue, call.id(), budget);
  // The stop signal holds a plain pointer to the reader, so the reader must outlive the run
  // awaited below.
  BridgeReader* reader = call.reader;
  const session::ExecStopSignal client_gone = [reader]() { return reader->watch_client_disconnect(); };
  auto run = session::stream_exec_on_session(*call.methods->sessions.sessions, std::move(connection_id),
                                             std::move(command), limit, sink, client_gone);
  auto outcome = co_await std::move(run);

  AuditEntry completion = audit_completion_entry(entry);
  if (!outcome) {
    const event::Error failure = bridge_error_of(outcome.error());
    audit_set_reason(completion, failure.code);
    co_await audit(call, std::move(completion));
    write_bridge_event(*call.queue, Envelope{call.id(), failure});
    co_return After::keep_open;
  }
  // Nobody is left to read an answer, so this path writes the audit line, sends no event and
  // closes the connection. It is tested before the other outcomes for that reason.
  if (outcome->cancelled) {
    audit_set_reason(completion, "client_disconnected");
    co_await audit(call, std::move(completion));
    co_return After::close;
  }
  // An output stop is reported as an error and not as an exit, and the audit line is marked as not
  // timed out.
  if (outcome->output_limited) {
    audit_set_reason(completion, "output_limit");
    completion.timed_out = false;
    co_await audit(call, std::move(completion));
    // The shift by 20 turns bytes into whole MiB: a limit of 8388608 would read as 8.
    send_bridge_notice(*call.queue, call.id(),
                       "The command produced more than " + std::to_string(kBridgeExecOutputLimit >> 20) +
                           " MiB of output; it was stopped");
    send_bridge_error(*call.queue, call.id(), "output_limit",
                      "Command output exceeded the " + std::to_string(kBridgeExecOutputLimit) +
                          " byte agent limit; the remote command was stopped");
    co_return After::keep_open;
  }
  // The code stays empty when the run reported none, for example when only a signal is known, so
  // that no false 0 reaches the client or the audit.
  std::optional<std::int32_t> code;
  if (outcome->exit_code) code = static_cast<std::int32_t>(*outcome->exit_code);
  completion.exit_code = code;
  completion.timed_out = outcome->timed_out;
  co_await audit(call, std::move(completion));
  write_bridge_event(*call.queue, Envelope{call.id(), event::Exit{code, outcome->signal, outcome->timed_out, false}});
  co_return After::keep_open;
}

asio::awaitable<After> run_ssh_exec(BridgeCall& call, const ExecParams& params) {
  // A command of nothing but whitespace is refused before the host is looked up, so no audit line
  // is written for it here.
  if (trim_unicode(params.command).empty()) {
    send_bridge_error(*call.queue, call.id(), "validation", "Command must not be empty");
    co_return After::keep_open;
  }
  CommandHostSteps steps;
  steps.host = params.host;
  steps.command = params.command;
  steps.describe = [&params](AuditEntry& e) { audit_set_command_digest(e, params.command); };
  steps.shown.command = params.command;
  const HostReached reached = co_await reach_saved_host(call, steps);
  // The entry and profile in steps are read only after connected. The other two outcomes differ in
  // whether the client's connection is kept.
  switch (reached) {
    case HostReached::connected: break;
    case HostReached::ended: co_return After::keep_open;
    case HostReached::client_gone: co_return After::close;
  }
  co_return co_await run_bridge_exec(call, steps.entry, steps.profile->id, params.command, params.timeout_sec);
}

}  // namespace otl::agent
