#pragma once
// A command task's files while it runs and after: the three logs it writes (stdout.log,
// stderr.log and output.log, both streams in arrival order), the output budget of one run,
// how the run's outcome settles the record and its final answer, and the reading of output.log
// for task.logs. Plain blocking file work: callers on the async runtime hand it to the
// blocking pool.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "otl/agent_files/audit.hpp"
#include "otl/agent_files/task_record.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

inline constexpr std::uint64_t kTaskOutputLimit = 64ull << 20;  // one run, both streams, raw bytes
inline constexpr std::uint64_t kTaskLogCap = 64ull << 20;       // each log file
inline constexpr std::size_t kTaskLogBuffer = 8192;
inline constexpr std::size_t kTaskLogChunk = 32768;  // what task.logs reads and sends at a time

// One log opened for appending behind an 8 KiB buffer. The first failure is kept in `error`
// and every later append is skipped; the other logs of the run go on.
class TaskLog {
 public:
  TaskLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) { buffer_.reserve(kTaskLogBuffer); }
  TaskLog(TaskLog&& other) noexcept;
  TaskLog& operator=(TaskLog&&) = delete;
  TaskLog(const TaskLog&) = delete;
  ~TaskLog();

  const std::string& path() const { return path_; }
  const std::optional<std::string>& error() const { return error_; }
  std::uint64_t written() const { return written_; }

  // Nothing when the log already failed. A chunk that would take the log past kTaskLogCap is
  // not written at all and sets "Task log {} reached its 64 MiB limit; no further output was
  // written"; a failed write sets "Could not write the task log {}: {}".
  void append(std::string_view bytes);
  // Writes the buffer out so readers see it; a failure sets "Could not flush the task log {}:
  // {}" unless the log already failed.
  void flush_buffer();
  // flush_buffer, then hands the log's first error back and clears it.
  std::optional<std::string> flush();
  void close();

 private:
  bool write_out(std::string_view bytes);

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  std::optional<std::string> error_;
  std::uint64_t written_ = 0;
};

// The file must exist (the store made it); it is opened for appending, never created.
// "Could not open the task log {}: {}".
Result<TaskLog> open_task_log(const std::string& path);

// The three logs of one run.
struct TaskLogs {
  TaskLog out;
  TaskLog err;
  TaskLog combined;
};
// stdout.log, stderr.log, output.log of the record, in that order; the first that fails to
// open answers its text.
Result<TaskLogs> open_task_logs(const TaskRecord& record);

// One chunk of output: into its stream's log and output.log, output.log written out at once
// so a follower sees it, then one stdout or stderr event with the bytes in Base64. The event
// is queued even when a log refused the bytes.
void write_task_output(TaskLogs& logs, std::string_view bytes, bool is_stderr, EventQueue& queue,
                       const std::string& request_id);

// The budget of one run, shared by both streams.
struct TaskOutputBudget {
  std::uint64_t left = kTaskOutputLimit;
  bool limited = false;
  // What of an n-byte chunk may still be written: all of it, or the part up to the budget
  // (and `limited` is set, the run must stop).
  std::string_view take(std::string_view chunk);
};

// Flushes the three logs; the first error in the order stdout.log, stderr.log, output.log.
std::optional<std::string> flush_task_logs(TaskLogs& logs);

// How a run ended, as the runner saw it.
struct TaskRunOutcome {
  std::optional<std::string> failure{};  // the run did not start or finish normally
  bool cancelled = false;
  bool timed_out = false;
  bool output_limited = false;
  std::optional<std::uint32_t> exit_code{};
  std::optional<std::string> signal{};
};

// "Task output exceeded the 64 MiB agent limit; the remote command was stopped".
std::string task_output_limit_message();

// The final status, exit code, signal and error of the record by the first rule that applies
// (failure, cancelled, log error, output budget, time-out, exit 0, otherwise failed), and its
// finishedAt.
void settle_task_record(TaskRecord& record, const TaskRunOutcome& outcome, const std::optional<std::string>& log_error,
                        std::uint64_t finished_at);

// The completion audit line of a settled record: the task id; "cancelled" without exit code
// and timed out false for a cancelled task, else "completed" with the record's exit code and
// whether it timed out.
AuditEntry task_completion_entry(const AuditEntry& request_entry, const TaskRecord& record);

// The last answer of a run after its final `task` event: the failure's `error` (its code given
// by the caller), or for a record with an error text the `notice` "Task {id}: {error}" and an
// `error` (output_limit for the budget, else internal), or the `exit` with the run's own exit
// code and signal.
std::vector<Envelope> task_final_answer(const std::string& request_id, const TaskRecord& record,
                                        const TaskRunOutcome& outcome, std::string_view failure_code);

// Unsent bytes past which a log reader pauses for its client.
inline constexpr std::size_t kTaskLogBacklog = 4u << 20;

// Reads from the file's current position until its end, queueing each read of k > 0 bytes at
// once as one `stdout` event. True at the end of the file; false when it paused because the
// client had more than `backlog` bytes still unsent (call again to go on). Answers the read
// error's text.
Result<bool> stream_task_log(int fd, std::span<char> buffer, EventQueue& queue, const std::string& request_id,
                             std::size_t backlog = kTaskLogBacklog);

}  // namespace otl::agent
