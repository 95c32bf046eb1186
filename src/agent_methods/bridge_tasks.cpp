// The task methods: task.run, task.status, task.logs, task.cancel, task.retry.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/agent_methods/bridge_methods.hpp"
#include "otl/agent_files/task_command.hpp"
#include "otl/agent_files/task_log.hpp"
#include "otl/agent/task_runner.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/session/exec_pump.hpp"

namespace otl::agent {

using namespace asio::experimental::awaitable_operators;

namespace {

// Starts, inspects, follows, cancels and repeats tasks whose records live in the bridge's task
// store. The methods that take a task id load its record and check the policy for its host before
// they act or reveal anything. Run and retry rebuild the command line, reach the host and hand a
// CommandTaskRun to the shared runner, which reaches the session through the executor made here.
// Following a log alternates between reading the record and draining the file until the task is no
// longer running. This interval is the wait between two such rounds.
constexpr std::chrono::milliseconds kFollowPoll{120};
// The wait before a drain is tried again when it stopped short because of the client's backlog.
constexpr std::chrono::milliseconds kBacklogPause{10};

// The record of the trimmed id, or nothing once the store's failure has been answered.
asio::awaitable<std::optional<TaskRecord>> load_record_or_answer(BridgeCall& call, std::string_view id) {
  auto store = call.bridge->tasks;
  // The id is copied into a string of its own because the load runs on the blocking pool; the
  // lambda owns both the id and a share of the store.
  std::string task_id(trim_unicode(id));
  auto load = [store, task_id] { return store->load_task_record(task_id); };
  auto record = co_await runtime().run_blocking(std::move(load));
  if (!record) {
    send_bridge_failure(*call.queue, call.id(), record.error());
    co_return std::nullopt;
  }
  co_return std::move(*record);
}

// The host in the entry comes from the record, since a request that names a task carries no host
// of its own.
AuditEntry task_request_entry(const BridgeCall& call, const TaskRecord& record) {
  AuditEntry entry = new_audit_entry(call.method(), call.id());
  audit_set_host(entry, record.host_id);
  return entry;
}

// A task stays reachable only while the policy allows its host: the refusal is audited and
// answered; answers whether the method may go on.
asio::awaitable<bool> task_host_allowed(BridgeCall& call, const TaskRecord& record, AuditEntry& entry) {
  auto refusal = check_host_policy(call.policy, record.host_id, record.host);
  if (!refusal) co_return true;
  // The policy's refusal is first converted for tasks, and the audit reason and the client's
  // answer are both taken from the converted one.
  const PolicyRefusal answer = task_host_refusal(*refusal);
  audit_mark_denied(entry, answer.reason);
  co_await audit(call, entry);
  send_bridge_error_info(*call.queue, call.id(), answer);
  co_return false;
}

// The common beginning of status, logs and cancel: the record, its request entry and the
// host rule.
struct Loaded {
  TaskRecord record;
  AuditEntry entry;
};
// Nothing is returned once the client has been answered, so callers just end the request.
// names_task decides whether the audit entry carries the task id: cancel asks for it, status and
// logs do not.
asio::awaitable<std::optional<Loaded>> begin_task_method(BridgeCall& call, std::string_view id, bool names_task) {
  auto record = co_await load_record_or_answer(call, id);
  if (!record) co_return std::nullopt;
  Loaded loaded{std::move(*record), {}};
  // The entry is built from the record in its new place; the one it was moved from can no longer
  // be relied on.
  loaded.entry = task_request_entry(call, loaded.record);
  if (names_task) audit_set_task(loaded.entry, loaded.record.id);
  if (auto allowed = co_await task_host_allowed(call, loaded.record, loaded.entry); !allowed) co_return std::nullopt;
  co_return loaded;
}

// The open log of one task.logs request; closed when the request ends.
struct LogFile {
  // -1 means not open, and the destructor then leaves it alone. Copying is deleted because two
  // owners would close the same descriptor twice.
  int fd = -1;
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string could_not_read(const std::string& path, const std::string& why) {
  return "Could not read " + path + ": " + why;
}

// One drain on the blocking pool, pausing while the client has a backlog; false once a read
// failure has been answered.
asio::awaitable<bool> drain_log(BridgeCall& call, std::shared_ptr<LogFile> file,
                                std::shared_ptr<std::vector<char>> buffer, const std::string& path) {
  // The job holds shares of the file, buffer and queue, so they stay alive while it runs on a pool
  // thread. It is passed by copy each round, as the loop may need it again.
  auto drain = [file, buffer, queue = call.queue, request_id = call.id()] {
    return stream_task_log(file->fd, *buffer, *queue, request_id);
  };
  for (;;) {
    auto drained = co_await runtime().run_blocking(drain);
    if (!drained) {
      send_bridge_error(*call.queue, call.id(), "internal", could_not_read(path, drained.error()));
      co_return false;
    }
    // True ends the drain. False means output remains, so the loop pauses and reads on from the
    // descriptor's current position, without repeating bytes.
    if (*drained) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor, kBacklogPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The exit that ends a followed log: the task's own outcome.
event::Exit final_log_exit(const TaskRecord& record) {
  event::Exit exit{record.exit_code, record.signal, record.status == task_status::timeout,
                   record.status == task_status::cancelled};
  // A cancelled task shows neither code nor signal. A record with status cancelled and exit code
  // 143 thus gives an exit with the cancelled flag alone, so the client does not take 143 for the
  // command's own result.
  if (exit.cancelled) {
    exit.code.reset();
    exit.signal.reset();
  }
  return exit;
}

// What task.run and task.retry hand the runner once the host is reached.
asio::awaitable<void> run_task_on_host(BridgeCall& call, const store::ConnectionProfile& profile, TaskSpec spec,
                                       std::string command_line, std::chrono::seconds limit, AuditEntry entry) {
  // The run lives in this frame and the runner gets its address, so the frame must last until the
  // await below returns. The call's context and queue are handed over as they are, while spec,
  // line and entry are moved in.
  CommandTaskRun run;
  run.queue = call.queue;
  run.request_id = call.id();
  run.data_dir = call.data_dir();
  run.audit = call.policy.audit;
  run.request_entry = std::move(entry);
  run.store = call.bridge->tasks;
  run.running = call.bridge->running;
  run.spec = std::move(spec);
  run.command_line = std::move(command_line);
  run.time_limit = limit;
  run.exec = session_executor(call, profile.id);
  co_await run_command_task(&run);
}

}  // namespace

namespace {

// The command on a new channel of the saved host's live session, raced against the task's
// cancel signal (never the client: a task goes on without it).
asio::awaitable<Result<TaskExecResult>> exec_task_on_session(std::shared_ptr<const BridgeMethodsContext> methods,
                                                             std::string connection_id, std::string command_line,
                                                             std::chrono::seconds limit, TaskOutputSink sink,
                                                             TaskStopSignal stop) {
  // The task sink answers with a bool and the session pump wants a SinkAnswer: true becomes go_on
  // and false becomes stop.
  const session::ExecOutputSink pump_sink = [sink = std::move(sink)](std::string_view bytes, bool is_stderr) {
    return sink(bytes, is_stderr) ? session::SinkAnswer::go_on : session::SinkAnswer::stop;
  };
  const session::ExecStopSignal pump_stop = std::move(stop);
  // The sink and stop signal are locals of this coroutine, which awaits the run to its end, so
  // they outlast it.
  auto run = session::stream_exec_on_session(*methods->sessions.sessions, std::move(connection_id),
                                             std::move(command_line),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(limit), pump_sink,
                                             pump_stop);
  auto outcome = co_await std::move(run);
  // A failure to run is passed on as an error. Timeout, output limit and cancellation are flags in
  // an ordinary result, so the runner can tell them apart.
  if (!outcome) co_return outcome.take_err();
  TaskExecResult result;
  result.exit_code = outcome->exit_code;
  result.signal = outcome->signal;
  result.timed_out = outcome->timed_out;
  result.output_limited = outcome->output_limited;
  result.cancelled = outcome->cancelled;
  co_return result;
}

}  // namespace

// The executor keeps a share of the methods context and its own connection id instead of a
// reference to the call. The id is copied on each use, so the executor can be invoked more than
// once.
TaskExecutor session_executor(BridgeCall& call, std::string connection_id) {
  return [methods = call.methods, connection_id = std::move(connection_id)](
             std::string command_line, std::chrono::seconds limit, TaskOutputSink sink, TaskStopSignal stop) {
    return exec_task_on_session(methods, connection_id, std::move(command_line), limit, std::move(sink),
                                std::move(stop));
  };
}

asio::awaitable<After> run_task_run(BridgeCall& call, const TaskRunParams& params) {
  if (trim_unicode(params.command).empty()) {
    send_bridge_error(*call.queue, call.id(), "validation", "Command must not be empty");
    co_return After::keep_open;
  }
  auto shell = parse_remote_shell(params.shell ? std::optional<std::string_view>(*params.shell) : std::nullopt);
  if (!shell) {
    send_bridge_error(*call.queue, call.id(), "validation", shell.error());
    co_return After::keep_open;
  }
  // The wrapped line, with the working directory and shell applied, is what runs. Policy,
  // approval, audit and the record use the command as the client gave it.
  auto line = wrap_command_with_cwd(params.cwd ? std::optional<std::string_view>(*params.cwd) : std::nullopt,
                                    params.command, *shell);
  if (!line) {
    send_bridge_error(*call.queue, call.id(), "validation", line.error());
    co_return After::keep_open;
  }
  CommandHostSteps steps;
  steps.host = params.host;
  steps.command = params.command;
  // The entry is described with the digest of the command, not its text; the directory is added
  // only if one was given.
  steps.describe = [&params](AuditEntry& entry) {
    audit_set_command_digest(entry, params.command);
    if (params.cwd) audit_set_cwd(entry, std::string_view(*params.cwd));
  };
  steps.shown.command = params.command;
  steps.shown.cwd = params.cwd;
  // Any outcome but connected ends the method here, before a task is created. steps.profile and
  // steps.entry are used only past this point.
  if (auto reached = co_await reach_saved_host(call, steps); reached != HostReached::connected) co_return After::keep_open;

  TaskSpec spec;
  spec.host_id = steps.profile->id;
  spec.host = std::string(trim_unicode(params.host));
  // The unwrapped command is stored beside cwd and shell because a retry wraps it again. Storing
  // the wrapped line would apply the directory twice.
  spec.command = params.command;
  spec.cwd = params.cwd;
  spec.shell = std::string(remote_shell_name(*shell));
  spec.timeout_sec = params.timeout_sec;
  co_await run_task_on_host(call, *steps.profile, std::move(spec), std::move(*line),
                            bridge_time_limit(params.timeout_sec), steps.entry);
  co_return After::keep_open;
}

asio::awaitable<After> run_task_status(BridgeCall& call, const TaskIdParams& params) {
  auto loaded = co_await begin_task_method(call, params.id, false);
  if (!loaded) co_return After::keep_open;
  audit_mark_allowed(loaded->entry, "allowed");
  // The audit line is awaited before the record is sent, so the access is on file before the
  // client sees the data.
  co_await audit(call, loaded->entry);
  send_bridge_result(*call.queue, call.id(), task_record_value(loaded->record));
  co_return After::keep_open;
}

asio::awaitable<After> run_task_logs(BridgeCall& call, const TaskLogsParams& params) {
  auto loaded = co_await begin_task_method(call, params.id, false);
  if (!loaded) co_return After::keep_open;
  audit_mark_allowed(loaded->entry, "allowed");
  co_await audit(call, loaded->entry);

  const std::string path = loaded->record.log_path;
  auto file = std::make_shared<LogFile>();
  // Opening may block on the disk, so it runs on the pool. The lambda shares ownership of the
  // file, which closes the descriptor when the last share goes.
  auto open_log = [file, path]() -> Result<void> {
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The error number is turned into text at once, before another call can overwrite errno.
    if (file->fd < 0) return err(errno_text(errno));
    return ok();
  };
  auto opened = co_await runtime().run_blocking(std::move(open_log));
  if (!opened) {
    send_bridge_error(*call.queue, call.id(), "internal", could_not_read(path, opened.error()));
    co_return After::keep_open;
  }
  // The file stays open for the whole request; every drain goes on where the last one stopped.
  auto buffer = std::make_shared<std::vector<char>>(kTaskLogChunk);
  // This first drain sends what the log holds so far, whether or not the client wants to follow.
  if (auto drained = co_await drain_log(call, file, buffer, path); !drained) co_return After::keep_open;
  if (!params.follow) {
    // The end of the log only; the task's outcome is task.status's.
    write_bridge_event(*call.queue, Envelope{call.id(), event::Exit{0, std::nullopt, false, false}});
    co_return After::keep_open;
  }
  // From here the record's own id is used, not the text from the request.
  const std::string task_id = loaded->record.id;
  for (;;) {
    // The record is loaded afresh each round, because the task's end is learned from the store and
    // not from the log.
    auto record = co_await load_record_or_answer(call, task_id);
    if (!record) co_return After::keep_open;
    if (record->status != task_status::running) {
      // The status is read first and the log drained once more after it. Output written between
      // the previous drain and the task's end would be lost if the exit were sent straight away.
      if (auto drained = co_await drain_log(call, file, buffer, path); !drained) co_return After::keep_open;
      write_bridge_event(*call.queue, Envelope{call.id(), final_log_exit(*record)});
      co_return After::keep_open;
    }
    asio::steady_timer poll(co_await asio::this_coro::executor, kFollowPoll);
    // Whichever finishes first decides: index 0 is the timer and leads to another drain, index 1
    // is the client's disconnect. Without the second branch, following a quiet task would go on
    // after the client had left.
    auto first = co_await (poll.async_wait(asio::use_awaitable) || call.reader->watch_client_disconnect());
    if (first.index() == 1) co_return After::keep_open;  // the client left: nobody to send to
    if (auto drained = co_await drain_log(call, file, buffer, path); !drained) co_return After::keep_open;
  }
}

asio::awaitable<After> run_task_cancel(BridgeCall& call, const TaskIdParams& params) {
  auto loaded = co_await begin_task_method(call, params.id, true);
  if (!loaded) co_return After::keep_open;
  const std::string task_id = loaded->record.id;
  RunningTasks::Cancel cancel;
  // The function stays empty if there is no registry of running tasks or it has nothing for this
  // id; both count as not running.
  if (call.bridge->running) cancel = call.bridge->running->take(task_id);
  // A task that ended between the lookup and the signal no longer listens: not running.
  if (cancel && cancel()) {
    audit_mark_allowed(loaded->entry, "cancel_requested");
    co_await audit(call, loaded->entry);
    // The answer says that the cancel was requested. This method does not wait for the task to
    // end; the outcome is read from the record.
    send_bridge_result(*call.queue, call.id(), json::Json{{"id", task_id}, {"status", "cancel_requested"}});
    co_return After::keep_open;
  }
  audit_mark_denied(loaded->entry, "task_not_running");
  co_await audit(call, loaded->entry);
  send_bridge_error(*call.queue, call.id(), "task_not_running", task_not_running_message(task_id));
  co_return After::keep_open;
}

asio::awaitable<After> run_task_retry(BridgeCall& call, const TaskIdParams& params) {
  // Retry does not use begin_task_method, because the command digest and directory must be in the
  // entry before the host check, which may write that entry as a refusal.
  auto found = co_await load_record_or_answer(call, params.id);
  if (!found) co_return After::keep_open;
  const TaskRecord record = std::move(*found);
  AuditEntry entry = task_request_entry(call, record);
  audit_set_task(entry, record.id);
  audit_set_command_digest(entry, record.command);
  if (record.cwd) audit_set_cwd(entry, std::string_view(*record.cwd));
  if (auto allowed = co_await task_host_allowed(call, record, entry); !allowed) co_return After::keep_open;
  // Agent tasks are refused whatever their status. This comes before the status check, so a
  // running agent task gets the agent message.
  if (record.agent) {
    audit_set_agent(entry, *record.agent);
    audit_mark_denied(entry, "agent_task_not_retryable");
    co_await audit(call, entry);
    send_bridge_error(*call.queue, call.id(), "task_not_retryable",
                      agent_task_not_retryable_message(record.id, *record.agent));
    co_return After::keep_open;
  }
  if (!is_retryable_status(record.status)) {
    audit_mark_denied(entry, "task_not_retryable");
    co_await audit(call, entry);
    send_bridge_error(*call.queue, call.id(), "task_not_retryable",
                      task_status_not_retryable_message(record.id, record.status));
    co_return After::keep_open;
  }
  // The stored shell, command and directory go through the same checks as a new task.run, since
  // the line is built again from the record.
  auto shell = parse_remote_shell(record.shell ? std::optional<std::string_view>(*record.shell) : std::nullopt);
  if (!shell) {
    send_bridge_error(*call.queue, call.id(), "validation", shell.error());
    co_return After::keep_open;
  }
  if (trim_unicode(record.command).empty()) {
    send_bridge_error(*call.queue, call.id(), "validation", "Command must not be empty");
    co_return After::keep_open;
  }
  auto line = wrap_command_with_cwd(record.cwd ? std::optional<std::string_view>(*record.cwd) : std::nullopt,
                                    record.command, *shell);
  if (!line) {
    send_bridge_error(*call.queue, call.id(), "validation", line.error());
    co_return After::keep_open;
  }
  // The current host and command rules apply again, to the saved connection the record names.
  CommandHostSteps steps;
  // The host is looked up by the recorded id, not by the name typed for the first run.
  steps.host = record.host_id;
  steps.command = record.command;
  // The prepared entry replaces the new one whole, so the task id, digest and directory set above
  // carry over to the lines written from here on.
  steps.describe = [&entry](AuditEntry& fresh) { fresh = entry; };
  steps.shown.command = record.command;
  steps.shown.cwd = record.cwd;
  if (auto reached = co_await reach_saved_host(call, steps); reached != HostReached::connected) co_return After::keep_open;

  TaskSpec spec;
  spec.host_id = steps.profile->id;
  // The new record keeps the host text of the old one, while host_id comes from the profile just
  // resolved.
  spec.host = record.host;
  spec.command = record.command;
  spec.cwd = record.cwd;
  spec.shell = std::string(remote_shell_name(*shell));
  spec.timeout_sec = record.timeout_sec;
  // The retry is a new task that points back to the old one; the old record is not changed here.
  spec.retry_of = record.id;
  co_await run_task_on_host(call, *steps.profile, std::move(spec), std::move(*line),
                            bridge_time_limit(record.timeout_sec), steps.entry);
  co_return After::keep_open;
}

}  // namespace otl::agent
