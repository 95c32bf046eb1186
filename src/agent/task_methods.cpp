/*
 * Answers requests about tasks that already have a record: reporting one, streaming its log,
 * cancelling it, or preparing a new run of it. A request first loads the record and checks that
 * the policy still allows the record's host, and only then acts. File work goes to the blocking
 * pool, while events go to the connection's queue. Where a request is audited, the line is
 * appended before the answer is queued. The input, policy and id arrive as pointers and must stay
 * valid until the coroutine completes.
 */
#include "otl/agent/task_methods.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "task_answers.hpp"
#include "otl/agent/task_log.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

using namespace asio::experimental::awaitable_operators;

namespace {

// The record of the trimmed id, or nothing once the store's failure has been answered.
asio::awaitable<std::optional<TaskRecord>> load_record_or_answer(DispatchInput* in, const std::string* id) {
  auto store = in->context->tasks;
  std::string task_id(trim_unicode(*id));
  // The lambda holds its own store reference and id, so the load does not lean on the caller's
  // pointers while it runs on a pool thread.
  auto load = [store, task_id] { return store->load_task_record(task_id); };
  auto record = co_await runtime().run_blocking(std::move(load));
  if (!record) {
    // The store reports failures as text only, so the code is derived from it: a text containing
    // "not found" is answered as not_found.
    send_bridge_error(*in->queue, in->request.id, classify_bridge_error(record.error()), record.error());
    co_return std::nullopt;
  }
  co_return std::move(*record);
}

AuditEntry task_request_entry(const DispatchInput* in, const TaskRecord& record) {
  AuditEntry entry = new_audit_entry(in->request.method, in->request.id);
  audit_set_host(entry, record.host_id);
  return entry;
}

// The common beginning of the four methods: the record, its request entry and the host rule.
struct Loaded {
  TaskRecord record;
  AuditEntry entry;
};
// An empty result means the request has already been answered, so callers just return. The entry
// comes back unmarked and unappended when the host is allowed; the caller decides the outcome to
// log. names_task adds the task id to the entry, which cancel asks for and status and logs do not.
// prepare_task_retry() repeats these steps itself because its entry needs more fields before the
// host check.
asio::awaitable<std::optional<Loaded>> begin_task_method(DispatchInput* in, const AgentPolicy* policy,
                                                         const std::string* id, bool names_task) {
  auto record = co_await load_record_or_answer(in, id);
  if (!record) co_return std::nullopt;
  Loaded loaded{std::move(*record), {}};
  loaded.entry = task_request_entry(in, loaded.record);
  if (names_task) audit_set_task(loaded.entry, loaded.record.id);
  if (auto refusal = check_host_policy(*policy, loaded.record.host_id, loaded.record.host)) {
    const PolicyRefusal answer = task_host_refusal(*refusal);
    audit_mark_denied(loaded.entry, answer.reason);
    co_await append_audit_if_on(in->context->data_dir, *policy, loaded.entry);
    send_bridge_error_info(*in->queue, in->request.id, answer);
    co_return std::nullopt;
  }
  co_return loaded;
}

// The open log of one task.logs request; closed when the request ends.
struct LogFile {
  // Negative means not open, so a failed open leaves the destructor nothing to close. Copying is
  // deleted because two owners would close the same descriptor twice.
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

// Pause between two drain attempts while the client's backlog stands.
constexpr std::chrono::milliseconds kBacklogPause{10};

// One drain on the blocking pool; nothing, or the answered failure.
asio::awaitable<bool> drain_log(DispatchInput* in, std::shared_ptr<LogFile> file, std::shared_ptr<std::vector<char>> buffer,
                                const std::string* path) {
  auto queue = in->queue;
  std::string request_id = in->request.id;
  // Shared ownership of the file and buffer keeps the descriptor open and the memory valid for a
  // read still on the pool if the request is dropped meanwhile. The lambda is passed as a copy
  // each time because the loop may need it again.
  auto drain = [file, buffer, queue, request_id] { return stream_task_log(file->fd, *buffer, *queue, request_id); };
  for (;;) {
    auto drained = co_await runtime().run_blocking(drain);
    if (!drained) {
      send_bridge_error(*in->queue, in->request.id, "internal", could_not_read(*path, drained.error()));
      co_return false;
    }
    // Success carries two outcomes: true ends the drain, false means it stopped early for the
    // backlog and has to be repeated.
    if (*drained) co_return true;
    // The client has a backlog: let the writer catch up before reading on.
    asio::steady_timer pause(co_await asio::this_coro::executor, kBacklogPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> task_status_method(DispatchInput* in, const AgentPolicy* policy, const std::string* id) {
  auto loaded = co_await begin_task_method(in, policy, id, false);
  if (!loaded) co_return;
  audit_mark_allowed(loaded->entry, "allowed");
  co_await append_audit_if_on(in->context->data_dir, *policy, loaded->entry);
  send_bridge_result(*in->queue, in->request.id, task_record_value(loaded->record));
}

asio::awaitable<void> task_logs_method(DispatchInput* in, const AgentPolicy* policy, const std::string* id,
                                       bool follow) {
  auto loaded = co_await begin_task_method(in, policy, id, false);
  if (!loaded) co_return;
  audit_mark_allowed(loaded->entry, "allowed");
  co_await append_audit_if_on(in->context->data_dir, *policy, loaded->entry);

  // A copy, since the open runs on a pool thread and the path is also needed for later error
  // texts.
  const std::string path = loaded->record.log_path;
  auto file = std::make_shared<LogFile>();
  auto open_log = [file, path]() -> Result<void> {
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // errno belongs to the thread, so it is turned into text here on the pool thread, before
    // control returns to the coroutine.
    if (file->fd < 0) return err(errno_text(errno));
    return ok();
  };
  auto opened = co_await runtime().run_blocking(std::move(open_log));
  if (!opened) {
    send_bridge_error(*in->queue, in->request.id, "internal", could_not_read(path, opened.error()));
    co_return;
  }
  auto buffer = std::make_shared<std::vector<char>>(kTaskLogChunk);
  // Both modes first send what the log holds now; following then continues with the same
  // descriptor and buffer.
  if (!co_await drain_log(in, file, buffer, &path)) co_return;
  if (!follow) {
    // Without follow the exit only marks the end of the output. It carries code 0 whatever the
    // record's status is, even for a task that failed or is still running.
    write_bridge_event(*in->queue, Envelope{in->request.id, event::Exit{0, std::nullopt, false, false}});
    co_return;
  }
  const std::string task_id = loaded->record.id;
  for (;;) {
    // The record is loaded afresh in each round, because the copy in loaded keeps the status it
    // had when the request began.
    auto record = co_await load_record_or_answer(in, &task_id);
    if (!record) co_return;
    if (record->status != task_status::running) {
      // The status is read before this last drain, not after it. Output appended between the
      // previous drain and the task's end would otherwise be left out.
      if (!co_await drain_log(in, file, buffer, &path)) co_return;
      event::Exit exit{record->exit_code, record->signal, record->status == task_status::timeout,
                       record->status == task_status::cancelled};
      // A cancelled task reports only the cancelled flag, even if the record holds a code or
      // signal. A timed-out one keeps both next to its timeout flag.
      if (exit.cancelled) {
        exit.code.reset();
        exit.signal.reset();
      }
      write_bridge_event(*in->queue, Envelope{in->request.id, std::move(exit)});
      co_return;
    }
    asio::steady_timer poll(co_await asio::this_coro::executor, kTaskFollowPoll);
    // Whichever wait finishes first cancels the other: index 0 is the 120 ms poll, index 1 the
    // client leaving. The disconnect watch is therefore started anew in each round, and a client
    // that leaves does not have to wait out the poll.
    auto first = co_await (poll.async_wait(asio::use_awaitable) || in->reader->watch_client_disconnect());
    if (first.index() == 1) co_return;  // the client left: nobody to send to
    if (!co_await drain_log(in, file, buffer, &path)) co_return;
  }
}

asio::awaitable<void> cancel_bridge_task(DispatchInput* in, const AgentPolicy* policy, const std::string* id) {
  auto loaded = co_await begin_task_method(in, policy, id, true);
  if (!loaded) co_return;
  const std::string& task_id = loaded->record.id;
  RunningTasks::Cancel cancel;
  // take() removes the entry, so of two cancels for one task only the first gets the signal; the
  // second finds an empty function and is answered task_not_running.
  if (in->context->running) cancel = in->context->running->take(task_id);
  // A task that ended between the lookup and the signal no longer listens: not running.
  if (cancel && cancel()) {
    audit_mark_allowed(loaded->entry, "cancel_requested");
    co_await append_audit_if_on(in->context->data_dir, *policy, loaded->entry);
    // The answer confirms that the signal was delivered, not that the command has ended; nothing
    // here waits for the run to settle its record.
    send_bridge_result(*in->queue, in->request.id, json::Json{{"id", task_id}, {"status", "cancel_requested"}});
    co_return;
  }
  audit_mark_denied(loaded->entry, "task_not_running");
  co_await append_audit_if_on(in->context->data_dir, *policy, loaded->entry);
  send_bridge_error(*in->queue, in->request.id, "task_not_running", task_not_running_message(task_id));
}

asio::awaitable<std::optional<TaskRetryPlan>> prepare_task_retry(DispatchInput* in, const AgentPolicy* policy,
                                                                 const std::string* id) {
  auto record = co_await load_record_or_answer(in, id);
  if (!record) co_return std::nullopt;
  AuditEntry entry = task_request_entry(in, *record);
  audit_set_task(entry, record->id);
  // The digest and cwd are set before any check, so the audit lines of the refusals below carry
  // them too.
  audit_set_command_digest(entry, record->command);
  if (record->cwd) audit_set_cwd(entry, std::string_view(*record->cwd));
  if (auto refusal = check_host_policy(*policy, record->host_id, record->host)) {
    const PolicyRefusal answer = task_host_refusal(*refusal);
    audit_mark_denied(entry, answer.reason);
    co_await append_audit_if_on(in->context->data_dir, *policy, entry);
    send_bridge_error_info(*in->queue, in->request.id, answer);
    co_return std::nullopt;
  }
  if (record->agent) {
    audit_set_agent(entry, *record->agent);
    audit_mark_denied(entry, "agent_task_not_retryable");
    co_await append_audit_if_on(in->context->data_dir, *policy, entry);
    send_bridge_error(*in->queue, in->request.id, "task_not_retryable",
                      agent_task_not_retryable_message(record->id, *record->agent));
    co_return std::nullopt;
  }
  if (!is_retryable_status(record->status)) {
    audit_mark_denied(entry, "task_not_retryable");
    co_await append_audit_if_on(in->context->data_dir, *policy, entry);
    send_bridge_error(*in->queue, in->request.id, "task_not_retryable",
                      task_status_not_retryable_message(record->id, record->status));
    co_return std::nullopt;
  }
  // A record without a shell passes nullopt, leaving the choice to parse_remote_shell(). From here
  // on a failure is answered as validation without an audit line, unlike the refusals above.
  auto shell = parse_remote_shell(record->shell ? std::optional<std::string_view>(*record->shell) : std::nullopt);
  if (!shell) {
    send_bridge_error(*in->queue, in->request.id, "validation", shell.error());
    co_return std::nullopt;
  }
  if (trim_unicode(record->command).empty()) {
    send_bridge_error(*in->queue, in->request.id, "validation", "Command must not be empty");
    co_return std::nullopt;
  }
  auto line = wrap_command_with_cwd(record->cwd ? std::optional<std::string_view>(*record->cwd) : std::nullopt,
                                    record->command, *shell);
  if (!line) {
    send_bridge_error(*in->queue, in->request.id, "validation", line.error());
    co_return std::nullopt;
  }
  TaskRetryPlan plan;
  plan.spec.host_id = record->host_id;
  plan.spec.host = record->host;
  // The spec keeps the bare command and the cwd apart, while only command_line carries the prefix.
  // With command "make" and cwd "/srv", the spec still says "make", so a retry built from it would
  // not be prefixed twice.
  plan.spec.command = record->command;
  plan.spec.cwd = record->cwd;
  plan.spec.shell = std::string(remote_shell_name(*shell));
  plan.spec.timeout_sec = record->timeout_sec;
  // This names the record being retried, not the first of a chain: if B retries A and C retries B,
  // C points to B.
  plan.spec.retry_of = record->id;
  plan.command_line = std::move(*line);
  plan.time_limit = bridge_command_time_limit(record->timeout_sec);
  // The entry leaves here neither marked nor appended, as the request's outcome is still open.
  plan.entry = std::move(entry);
  co_return plan;
}

}  // namespace otl::agent
