/*
 * Buffers a task's output into append-only log files, and turns the end of a run into a settled
 * record, an audit entry and the client's last envelopes. A chunk given to write_task_output goes
 * to the log of its stream, then to the combined log, then to the client's queue as an event. A
 * log failure does not stop that path: the TaskLog keeps the error until flush_task_logs collects
 * it. settle_task_record takes that error and fixes the status, which task_completion_entry and
 * task_final_answer read, so both must run after it.
 */
#include "otl/agent_files/task_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"

namespace otl::agent {

namespace {

constexpr std::uint64_t kLimitMiB = kTaskOutputLimit >> 20;

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
TaskLog::TaskLog(TaskLog&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      error_(std::move(other.error_)),
      written_(other.written_) {}

TaskLog::~TaskLog() { close(); }

void TaskLog::close() {
  // The member becomes -1 before the system call, so closing twice does nothing. Buffered bytes
  // are not written here; flush has to come first if they matter.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool TaskLog::write_out(std::string_view bytes) {
  // write_all returns the error number; it is put in errno because append and flush_buffer build
  // their messages from there.
  if (const int e = write_all(fd_, bytes)) {
    errno = e;
    return false;
  }
  return true;
}

void TaskLog::append(std::string_view bytes) {
  // The first error sticks: later chunks are dropped until flush hands it out.
  if (error_ || bytes.empty()) return;
  // A chunk that would cross the cap is refused whole, not cut. With 10 bytes left, a chunk of 10
  // is accepted and one of 11 is not.
  if (written_ + bytes.size() > kTaskLogCap) {
    error_ = "Task log " + path_ + " reached its " + std::to_string(kTaskLogCap >> 20) +
             " MiB limit; no further output was written";
    return;
  }
  // Older bytes must reach the file before this chunk does. The buffer is emptied even when the
  // write fails, so a partly written block is not sent again.
  if (buffer_.size() + bytes.size() > kTaskLogBuffer) {
    if (!write_out(buffer_)) {
      error_ = "Could not write the task log " + path_ + ": " + errno_text(errno);
      buffer_.clear();
      return;
    }
    buffer_.clear();
  }
  // Such a chunk always finds the buffer empty, since one buffered byte would have forced the
  // write above. Going straight to the file therefore keeps the order.
  if (bytes.size() >= kTaskLogBuffer) {
    if (!write_out(bytes)) {
      error_ = "Could not write the task log " + path_ + ": " + errno_text(errno);
      return;
    }
  } else {
    buffer_.append(bytes);
  }
  written_ += bytes.size();
}

void TaskLog::flush_buffer() {
  if (buffer_.empty()) return;
  const bool written = write_out(buffer_);
  // Saved at once, because the calls below may change errno.
  const int e = errno;
  buffer_.clear();
  if (!written && !error_) error_ = "Could not flush the task log " + path_ + ": " + errno_text(e);
}

std::optional<std::string> TaskLog::flush() {
  flush_buffer();
  // Taking the error also resets it, so appending can resume. written_ is not reset, and the cap
  // still counts from the start.
  return std::exchange(error_, std::nullopt);
}

Result<TaskLog> open_task_log(const std::string& path) {
  // Without O_CREAT the file must already exist; create_task_record makes it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return err("Could not open the task log " + path + ": " + errno_text(errno));
  return TaskLog(path, fd);
}

Result<TaskLogs> open_task_logs(const TaskRecord& record) {
  OTL_ASSIGN(TaskLog out, open_task_log(record.stdout_path));
  OTL_ASSIGN(TaskLog err_log, open_task_log(record.stderr_path));
  OTL_ASSIGN(TaskLog combined, open_task_log(record.log_path));
  return TaskLogs{std::move(out), std::move(err_log), std::move(combined)};
}

void write_task_output(TaskLogs& logs, std::string_view bytes, bool is_stderr, EventQueue& queue,
                       const std::string& request_id) {
  (is_stderr ? logs.err : logs.out).append(bytes);
  logs.combined.append(bytes);
  // The combined log is written out after each chunk, so its readers see output as it arrives,
  // while the two stream logs may lag by a buffer.
  if (!logs.combined.error()) logs.combined.flush_buffer();
  if (is_stderr) write_bridge_event(queue, Envelope{request_id, stderr_event(bytes)});
  else write_bridge_event(queue, Envelope{request_id, stdout_event(bytes)});
}

// With left at 5, a chunk of 8 gives back its first 5 bytes and sets limited. A chunk of exactly 5
// passes whole and leaves limited unset, because nothing was cut.
std::string_view TaskOutputBudget::take(std::string_view chunk) {
  if (chunk.size() <= left) {
    left -= chunk.size();
    return chunk;
  }
  auto part = chunk.substr(0, static_cast<std::size_t>(left));
  left = 0;
  limited = true;
  return part;
}

std::optional<std::string> flush_task_logs(TaskLogs& logs) {
  // All three are flushed before one error is chosen, so a failure in the first does not leave the
  // others' bytes unwritten.
  auto out = logs.out.flush();
  auto err_log = logs.err.flush();
  auto combined = logs.combined.flush();
  if (out) return out;
  if (err_log) return err_log;
  return combined;
}

std::string task_output_limit_message() {
  return "Task output exceeded the " + std::to_string(kLimitMiB) + " MiB agent limit; the remote command was stopped";
}

void settle_task_record(TaskRecord& record, const TaskRunOutcome& outcome, const std::optional<std::string>& log_error,
                        std::uint64_t finished_at) {
  auto set = [&](std::string_view status, std::optional<std::int32_t> code, std::optional<std::string> signal,
                 std::optional<std::string> error) {
    record.status = std::string(status);
    record.exit_code = code;
    record.signal = std::move(signal);
    record.error = std::move(error);
  };
  std::optional<std::int32_t> code;
  if (outcome.exit_code) code = static_cast<std::int32_t>(*outcome.exit_code);
  // The order of these tests is the precedence. A run that timed out and also lost its log is
  // settled as an error with the log's message, and a run with no exit code and no other mark
  // counts as failed.
  if (outcome.failure) set(task_status::error, std::nullopt, std::nullopt, outcome.failure);
  else if (outcome.cancelled) set(task_status::cancelled, std::nullopt, std::nullopt, std::nullopt);
  else if (log_error) set(task_status::error, code, outcome.signal, log_error);
  else if (outcome.output_limited) set(task_status::error, std::nullopt, std::nullopt, task_output_limit_message());
  else if (outcome.timed_out) set(task_status::timeout, std::nullopt, std::nullopt, std::nullopt);
  else if (code && *code == 0) set(task_status::succeeded, 0, outcome.signal, std::nullopt);
  else set(task_status::failed, code, outcome.signal, std::nullopt);
  record.finished_at = finished_at;
}

AuditEntry task_completion_entry(const AuditEntry& request_entry, const TaskRecord& record) {
  AuditEntry entry = audit_completion_entry(request_entry);
  audit_set_task(entry, record.id);
  if (record.status == task_status::cancelled) {
    audit_set_reason(entry, "cancelled");
    entry.timed_out = false;
  } else {
    audit_set_reason(entry, "completed");
    entry.exit_code = record.exit_code;
    entry.timed_out = record.status == task_status::timeout;
  }
  return entry;
}

std::vector<Envelope> task_final_answer(const std::string& request_id, const TaskRecord& record,
                                        const TaskRunOutcome& outcome, std::string_view failure_code) {
  std::vector<Envelope> out;
  if (outcome.failure) {
    out.push_back(Envelope{request_id, event::Error{std::string(failure_code), *outcome.failure}});
  } else if (record.error) {
    out.push_back(Envelope{request_id, event::Notice{"Task " + record.id + ": " + *record.error}});
    // The flag alone is not enough: when a log error won in settle_task_record, record.error holds
    // that text and the code must be "internal".
    const bool budget = outcome.output_limited && *record.error == task_output_limit_message();
    out.push_back(Envelope{request_id, event::Error{budget ? "output_limit" : "internal", *record.error}});
  } else {
    // Cancelled and timed-out runs arrive here too, since they settle without an error text; the
    // flags in Exit tell them apart.
    std::optional<std::int32_t> code;
    if (outcome.exit_code) code = static_cast<std::int32_t>(*outcome.exit_code);
    out.push_back(Envelope{request_id, event::Exit{code, outcome.signal, outcome.timed_out, outcome.cancelled}});
  }
  return out;
}

Result<bool> stream_task_log(int fd, std::span<char> buffer, EventQueue& queue, const std::string& request_id,
                             std::size_t backlog) {
  for (;;) {
    // Checked before reading, so no bytes are taken from the file and then dropped. False means
    // the queue is too full and the caller can continue later from the same descriptor; true means
    // the end was reached.
    if (queue.unsent_bytes() > backlog) return false;
    const ssize_t n = read_some_retry(fd, buffer.data(), buffer.size());
    if (n < 0) return err(errno_text(errno));
    if (n == 0) return true;
    write_bridge_event(queue, Envelope{request_id, stdout_event({buffer.data(), static_cast<std::size_t>(n)})});
  }
}

}  // namespace otl::agent
