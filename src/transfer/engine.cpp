/*
 * Runs the transfer station's background jobs, together with the checks and error texts they
 * share. schedule_fetch_job records a queued job and spawn_transfer_job starts its task, which
 * waits in run_transfer_job for its lane and then a permit before start_job marks it running. A
 * fetch copies a remote or local source into a part file, and commit_fetch renames that to the
 * cached copy and reports the outcome. File copying hops to the blocking pool, while job and entry
 * records are reached under the station's state lock. Copy steps poll the job's cancel flag and
 * recorded state between blocks.
 */
#include "otl/transfer/engine.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "otl/state/app_state.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/local.hpp"
#include "otl/session/registry.hpp"
#include "otl/transfer/paths.hpp"
#include "otl/transfer/send.hpp"

namespace otl::transfer {
namespace {

using namespace asio::experimental::awaitable_operators;
// The most bytes of a remote fetch written to the part file in one hop to the blocking pool,
// and what a run waits for unless the file ends first: fewer hops and wakes per megabyte.
constexpr std::size_t kFetchRun = 1u << 20;
constexpr std::size_t kFetchRunLeast = 512u << 10;

constexpr std::string_view kNotAttached = "Transfer manager is not attached to the app state";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping, so an enormous total fails a quota test rather than passing as a
// small number. With b = 10, the answer is kMax as soon as a exceeds kMax - 10.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The test for a == 0 comes first because the overflow test divides by a. For a = 100 the product
// saturates once b exceeds kMax / 100.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A job stops at its next test once its flag is raised or it was ended by any route.
bool should_stop(TransferStation& station, const std::string& job_id, const std::atomic<bool>& cancel) {
  // The flag is tested first, so a job already told to stop does not take the state lock. An id
  // that is no longer in the job map counts as inactive and stops the copy too.
  return cancel.load(std::memory_order_acquire) || !job_is_active(station, job_id);
}

// The result is ignored on purpose of the callers: commit_fetch also comes here for a fetch that
// failed before its part file was created.
void remove_file(const std::filesystem::path& p) { ::unlink(p.c_str()); }

// Looks at the name itself and not at what it leads to, so a dangling symbolic link still counts
// as existing.
bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The part file a copy writes; closed once, from the blocking pool.
struct PartFile {
  // -1 means that no file is open, either because none was created yet or because close_now has
  // run.
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
  // 0 or the errno of the close, which is where a write the kernel kept back fails.
  int close_now() {
    // A second call, or one before the file was created, answers 0. The copy paths rely on this
    // when they close once more after the end of the source.
    if (fd < 0) return 0;
    // The descriptor is given up before the close, whatever its result. The destructor then cannot
    // close the same number again, which by that time may belong to another file.
    const int rc = ::close(std::exchange(fd, -1));
    return rc == 0 ? 0 : errno;
  }
};

// The state of one copy, shared between the job task and its blocking steps.
struct CopyState {
  // Blocking steps capture the whole state through a shared_ptr, so the descriptors and the
  // counter outlive the step that uses them.
  std::shared_ptr<TransferStation> station;
  std::string job_id;
  std::string entry_id;
  std::filesystem::path part;
  // Shared with the job's slot, which lets a copy see a cancel without looking the job up.
  std::shared_ptr<std::atomic<bool>> cancel;
  PartFile part_file;
  int source_fd = -1;
  // Bytes written to the part file so far. It is the size tested against the quota and, at the
  // end, the size reported in JobCompleted.
  std::uint64_t bytes = 0;
  ProgressThrottle throttle;
  ~CopyState() {
    if (source_fd >= 0) ::close(source_fd);
  }
};

// What one blocking step of a copy came to.
struct Step {
  // `more` means the step went well and the copy goes on, `end` that the source is exhausted and
  // the part file was closed without error. `error` is meaningful for `failed` alone.
  enum Kind { more, end, cancelled, failed } kind = more;
  TransferError error;
};

// Takes text of the form "CODE: message" and splits it through transfer_error_from_text, so the
// code survives into the job's error.
Step failed_step(std::string coded_text) { return Step{Step::failed, transfer_error_from_text(coded_text)}; }

// Creates the part file (write, create, truncate; 0666 before the umask).
Result<void> create_part(CopyState& copy) {
  // O_TRUNC drops whatever an earlier file of the same name held, so the byte count can start from
  // 0.
  const int fd = ::open(copy.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(local_transfer_io_error("create cache part", copy.part, errno));
  copy.part_file.fd = fd;
  return ok();
}

// Writes bytes through the 65,536-byte blocks of the copy loop: the cancel test before every
// block, the write, the byte count and the progress after it.
Step write_unchecked(CopyState& copy, std::string_view data) {
  // The quota is the caller's concern: write_run has already tested the whole run. A piece of
  // 150,000 bytes goes out as 65,536, 65,536 and 18,928, with a cancel test ahead of each.
  std::size_t offset = 0;
  while (offset < data.size()) {
    if (should_stop(*copy.station, copy.job_id, *copy.cancel)) return Step{Step::cancelled, {}};
    const std::size_t n = std::min(kCopyBufferBytes, data.size() - offset);
    if (int e = write_all(copy.part_file.fd, data.substr(offset, n))) {
      return failed_step(local_transfer_io_error("write cache part", copy.part, e));
    }
    offset += n;
    // Counted only after the whole block was written, so progress never runs ahead of the part
    // file.
    copy.bytes = saturating_add(copy.bytes, n);
    report_job_progress(copy.throttle, *copy.station, copy.job_id, copy.entry_id, copy.bytes);
  }
  return Step{};
}

// A run of pieces that arrived from the host, checked against the quota as one write: a source
// that keeps growing (a device, a log being written) stops at the quota while it is copied,
// not only at the commit.
Step write_run(CopyState& copy, const std::vector<std::string>& pieces) {
  // The run is summed before anything is written. With 900 bytes in the part file and pieces of 60
  // and 50, the quota is asked about 1,010, and a refusal leaves the file at 900.
  std::uint64_t bytes = 0;
  for (const auto& piece : pieces) bytes = saturating_add(bytes, piece.size());
  if (auto quota = check_transfer_quota(*copy.station, copy.entry_id, saturating_add(copy.bytes, bytes)); !quota) {
    return failed_step(quota.error());
  }
  for (const auto& piece : pieces) {
    Step step = write_unchecked(copy, piece);
    // A cancel or failure inside one piece ends the run there; later pieces are not written, since
    // that would leave a gap in the file.
    if (step.kind != Step::more) return step;
  }
  return Step{};
}

// Reads up to `blocks` blocks of the local source through the one buffer and writes them.
Step copy_local_blocks(CopyState& copy, const std::filesystem::path& source, std::string& buffer, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    if (should_stop(*copy.station, copy.job_id, *copy.cancel)) return Step{Step::cancelled, {}};
    const ssize_t n = read_some_retry(copy.source_fd, buffer.data(), buffer.size());
    if (n < 0) return failed_step(local_transfer_io_error("read local source", source, errno));
    if (n == 0) {
      // The close belongs to the copy's result: a write the kernel delayed may fail only here, and
      // then the source's end must be reported as a failure and not as a complete file.
      if (int e = copy.part_file.close_now()) return failed_step(local_transfer_io_error("flush cache part", copy.part, e));
      return Step{Step::end, {}};
    }
    // The quota is tested with the block included and before it is written, so a local file that
    // grows during the copy is stopped at the first block that does not fit.
    const auto after = saturating_add(copy.bytes, static_cast<std::uint64_t>(n));
    if (auto quota = check_transfer_quota(*copy.station, copy.entry_id, after); !quota) return failed_step(quota.error());
    if (int e = write_all(copy.part_file.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return failed_step(local_transfer_io_error("write cache part", copy.part, e));
    }
    copy.bytes = saturating_add(copy.bytes, static_cast<std::uint64_t>(n));
    report_job_progress(copy.throttle, *copy.station, copy.job_id, copy.entry_id, copy.bytes);
  }
  // The blocks of this hop are used up but the source has not ended, so the caller must call
  // again.
  return Step{};
}

// The commit of a fetch and its one finish, on the blocking pool.
void commit_fetch(std::shared_ptr<TransferStation> station, const std::string& job_id, const TransferEntry& entry,
                  const std::filesystem::path& part, const std::filesystem::path& cached,
                  const std::shared_ptr<std::atomic<bool>>& cancel, JobOutcome outcome) {
  // Points into `outcome`, so it must not be used after the outcome is moved. It is null for a
  // failed or cancelled copy, which then just loses its part file.
  auto* done = std::get_if<JobCompleted>(&outcome);
  if (!done) {
    remove_file(part);
    complete_transfer_job(*station, job_id, std::move(outcome));
    return;
  }
  // Tested again with the final size, because other entries and uploads may have taken up room
  // while this copy ran. The entry's own recorded size is left out, otherwise the file would count
  // twice.
  if (auto quota = check_transfer_quota(*station, entry.id, done->bytes); !quota) {
    remove_file(part);
    complete_transfer_job(*station, job_id, JobFailed{transfer_error_from_text(quota.error())});
    return;
  }
  // The last test before the cached copy is touched, so a job cancelled up to here leaves an
  // earlier cached copy in place.
  if (should_stop(*station, job_id, *cancel)) {
    remove_file(part);
    complete_transfer_job(*station, job_id, JobCancelled{});
    return;
  }
  // A retry replaces the copy it made before.
  if (path_exists(cached)) remove_file(cached);
  if (::rename(part.c_str(), cached.c_str()) != 0) {
    // errno is saved at once, since the unlink in remove_file can overwrite it.
    const int e = errno;
    remove_file(part);
    complete_transfer_job(
        *station, job_id, JobFailed{transfer_error_from_text(local_transfer_io_error("commit cached file", cached, e))});
    return;
  }
  // A cancel can arrive between the previous test and the rename. The file then already has its
  // final name, so it is the cached copy that has to be removed and not the part file.
  if (should_stop(*station, job_id, *cancel)) {
    remove_file(cached);
    complete_transfer_job(*station, job_id, JobCancelled{});
    return;
  }
  complete_transfer_job(*station, job_id, std::move(outcome));
}

// Closes a remote file; its own failure is dropped.
asio::awaitable<void> close_remote(std::shared_ptr<ssh::SftpSession> sftp, ssh::SftpHandle handle) {
  (void)co_await sftp->close(std::move(handle));
}

// The remote fetch: the entry's source read over the session's SFTP channel into the part file.
asio::awaitable<JobOutcome> fetch_remote(std::shared_ptr<TransferStation> station, std::string job_id,
                                         TransferEntry entry, std::filesystem::path part,
                                         std::shared_ptr<std::atomic<bool>> cancel) {
  // Each early return below ends as JobFailed; run_fetch passes that to commit_fetch, which does
  // the cleaning up and the finish.
  auto app = attached_app_state(*station);
  if (!app) co_return JobFailed{transfer_error_from_text(app.error())};
  // The entry must have a connection id, as it is dereferenced without a test; run_fetch checks it
  // before calling.
  auto session = co_await session::lookup_session((*app)->sessions, *entry.connection_id);
  if (!session) co_return JobFailed{transfer_error_from_text(classify_remote_transfer_error(session.error()))};
  // A reference of its own keeps the SFTP session object alive for the whole fetch, even if the
  // registry lets go of it meanwhile.
  auto sftp = session->sftp;
  if (!sftp) co_return JobFailed{transfer_error_from_text(coded("sftp", "SFTP session is not available"))};

  auto handle = co_await sftp->open(entry.source_path, ssh::SFTP_READ);
  if (!handle) co_return JobFailed{sftp_open_error("open", entry.source_path, handle.error())};

  auto copy = std::make_shared<CopyState>();
  copy->station = station;
  copy->job_id = job_id;
  copy->entry_id = entry.id;
  copy->part = part;
  copy->cancel = cancel;
  auto open_part = [copy] { return create_part(*copy); };
  auto created = co_await runtime().run_blocking(std::move(open_part));
  // The remote file is open by now, so this exit has to close it before leaving; the exits above
  // had nothing to close.
  if (!created) {
    co_await close_remote(sftp, *handle);
    co_return JobFailed{transfer_error_from_text(created.error())};
  }

  // The pieces that arrived while the last run was written go to the part file in one hop, and
  // that write runs while the next run arrives.
  // The reads in flight stay at the pipeline's window while answered pieces wait for the pool.
  ssh::SftpPipeline pipeline;
  pipeline.ahead = pipeline.in_flight;
  auto reader = sftp->open_reader(*handle, 0, std::nullopt, pipeline);
  std::optional<JobOutcome> outcome;
  // The starting value is an empty optional, which the loop reads as end of file. It remains only
  // when a stop kept the first read from happening, so the loop must test for a stop before it
  // tests for the end.
  ssh::Expected<std::optional<std::vector<std::string>>> chunk = std::optional<std::vector<std::string>>();
  if (!should_stop(*station, job_id, *cancel)) {
    auto first = co_await reader->next_run(kFetchRun, kFetchRunLeast);
    chunk = std::move(first);
  }
  while (!outcome) {
    if (should_stop(*station, job_id, *cancel)) {
      outcome = JobCancelled{};
      break;
    }
    // `chunk` has two layers: the outer one holds a read error, the inner one is empty at the end
    // of the file. The error must be ruled out before the inner layer is looked at.
    if (!chunk) {
      outcome = JobFailed{sftp_io_error("read", entry.source_path, chunk.error())};
      break;
    }
    // Earlier runs are all written by now, because each turn of the loop waits for its write.
    // Closing the part file is the last thing that can still turn the fetch into a failure.
    if (!*chunk) {
      auto flush_part = [copy]() -> Step {
        if (int e = copy->part_file.close_now()) {
          return failed_step(local_transfer_io_error("flush cache part", copy->part, e));
        }
        return Step{Step::end, {}};
      };
      auto flushed = co_await runtime().run_blocking(std::move(flush_part));
      outcome = flushed.kind == Step::end ? JobOutcome(JobCompleted{copy->bytes}) : JobOutcome(JobFailed{flushed.error});
      break;
    }
    // The pieces are moved into the step, which leaves `chunk` free to receive the next run while
    // these are being written.
    auto write_chunk = [copy, pieces = std::move(**chunk)] { return write_run(*copy, pieces); };
    // Waits for both halves, so the next write cannot start before this one is done. That keeps
    // the pieces in file order and lets a single pool step at a time touch the copy state.
    auto both =
        co_await (runtime().run_blocking(std::move(write_chunk)) && reader->next_run(kFetchRun, kFetchRunLeast));
    const Step step = std::move(std::get<0>(both));
    chunk = std::move(std::get<1>(both));
    // A failed or cancelled write wins over whatever the read brought: the outcome is set, the
    // loop ends and the run just received is dropped.
    if (step.kind == Step::cancelled) outcome = JobCancelled{};
    if (step.kind == Step::failed) outcome = JobFailed{step.error};
  }
  // The reader works on the remote handle, so it goes before the handle is closed.
  reader.reset();
  co_await close_remote(sftp, *handle);
  // The part file is closed before its commit or removal, off the runtime threads.
  auto close_part = [copy] { (void)copy->part_file.close_now(); };
  co_await runtime().run_blocking(std::move(close_part));
  co_return std::move(*outcome);
}

// The start check and the change to running, under the state lock; a send job also marks its
// entry as sending and rewrites the index. Nothing when the job must not start.
std::optional<JobKind> start_job(TransferStation& station, const std::string& job_id) {
  auto state = station.lock_state();
  // Refusals answer nothing and leave the job as it is; run_transfer_job then runs neither a fetch
  // nor a send.
  if (state->shutting_down) return std::nullopt;
  auto it = state->jobs.find(job_id);
  if (it == state->jobs.end()) return std::nullopt;
  JobSlot& slot = it->second;
  // A job may have been cancelled or ended while its task waited for the lane and the permit, so
  // its state is looked at again here and not taken from the time it was scheduled.
  if (!is_active(slot.job.state) || slot.cancel->load(std::memory_order_acquire)) return std::nullopt;
  const auto now = now_millis();
  // report_job_progress drops reports for a job that is not running, so this change has to come
  // before the first byte is copied.
  slot.job.state = JobState::running;
  slot.job.updated_at = now;
  broadcast_transfer_event(state->subscribers, event::JobStateChanged{slot.job});
  if (slot.job.kind == JobKind::send) {
    if (TransferEntry* entry = state->find_entry(slot.job.entry_id)) {
      entry->status = EntryStatus::sending;
      entry->updated_at = now;
      (void)write_transfer_index(state->active_dir, state->entries);
      broadcast_transfer_event(state->subscribers, event::EntryUpdated{*entry});
    }
  }
  return slot.job.kind;
}

// The fetch body: from the job's slot to its one finish.
asio::awaitable<void> run_fetch(std::shared_ptr<TransferStation> station, std::string job_id) {
  auto slot = lookup_job_slot(*station, job_id);
  // A slot with a send target belongs to a send and is not handled here.
  if (!slot || slot->send_target) co_return;
  std::string entry_id;
  {
    // The inner block gives the lock back before clone_transfer_entry takes it for itself.
    auto state = station->lock_state();
    auto it = state->jobs.find(job_id);
    if (it == state->jobs.end()) co_return;
    entry_id = it->second.job.entry_id;
  }
  auto entry = clone_transfer_entry(*station, entry_id);
  // The entry can be removed between scheduling and this point. No part file exists yet, so the
  // job is finished directly instead of through commit_fetch.
  if (!entry) {
    auto gone = [station, job_id] {
      finish_transfer_job(*station, job_id, JobState::failed,
                          make_transfer_error("ENOENT", "Transfer entry no longer exists"));
    };
    co_await runtime().run_blocking(std::move(gone));
    co_return;
  }
  const auto dir = station_active_dir(*station);
  // The part file is named with the job id as well as the entry id, the cached copy with the
  // entry's own cache file name. The copy writes to the first and only the commit touches the
  // second.
  const auto part = station_paths::part_file(dir, entry->id, job_id);
  const auto cached = station_paths::cached_copy(dir, entry->id, entry->cache_file);
  auto make_dir = [folder = part.parent_path()] {
    std::error_code ignored;  // opening the part file reports it
    std::filesystem::create_directories(folder, ignored);
  };
  co_await runtime().run_blocking(std::move(make_dir));

  // Stands when no case of the switch assigns another outcome; the commit then ends the job as
  // cancelled.
  JobOutcome outcome = JobCancelled{};
  switch (entry->source_kind) {
    case SourceKind::remote:
      if (!entry->connection_id) {
        outcome = JobFailed{make_transfer_error("EINVAL", "Remote entry has no connection id")};
      } else {
        outcome = co_await fetch_remote(station, job_id, *entry, part, slot->cancel);
      }
      break;
    // The two local kinds share one copy routine; the flag passed to it chooses how the source
    // path is checked.
    case SourceKind::local_native:
      outcome = co_await copy_local_source_to_cache(*entry, part, station, job_id, false, slot->cancel);
      break;
    case SourceKind::local_virtual:
      outcome = co_await copy_local_source_to_cache(*entry, part, station, job_id, true, slot->cancel);
      break;
    case SourceKind::local_staged:
      outcome = JobFailed{make_transfer_error("EINVAL", "Staged local entries are already ready")};
      break;
  }
  // Runs for failures and cancels too, since commit_fetch is where the part file is removed and
  // the job gets its finish.
  auto commit = [station, job_id, entry = *entry, part, cached, cancel = slot->cancel, outcome = std::move(outcome)] {
    commit_fetch(station, job_id, entry, part, cached, cancel, outcome);
  };
  co_await runtime().run_blocking(std::move(commit));
}

// Lowers the active-task counter when the task ends, or when a task that never ran is dropped.
struct TaskCount {
  explicit TaskCount(std::shared_ptr<TransferStation> s) : station(std::move(s)) {}
  // A moved-from shared_ptr is null, so of all the objects a count passes through only the last
  // one lowers the counter.
  TaskCount(TaskCount&& o) noexcept : station(std::move(o.station)) {}
  TaskCount(const TaskCount&) = delete;
  ~TaskCount() {
    if (station) station->active_tasks().fetch_sub(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<TransferStation> station;
};

// The count is a parameter and so lives in the coroutine's frame. Destroying the frame lowers the
// counter, whether the body ran to its end, threw or was never started.
asio::awaitable<void> counted_job_task(TaskCount count, std::string job_id, std::string lane_key) {
  co_await run_transfer_job(count.station, std::move(job_id), std::move(lane_key));
}

// Uses lstat so that a symbolic link is seen as a link and refused, instead of being judged by its
// target. Directories and links are tested ahead of the general case to give them their own
// messages.
Result<LocalSource> stat_local_source(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(local_transfer_io_error("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return err(coded("EINVAL", path + " is a directory; folders are not supported"));
  if (S_ISLNK(st.st_mode)) return err(coded("EINVAL", path + " is a symbolic link or reparse point"));
  if (!S_ISREG(st.st_mode)) return err(coded("EINVAL", path + " is not a regular file"));
  return LocalSource{path, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Result<std::shared_ptr<app::AppState>> attached_app_state(TransferStation& station) {
  if (auto state = station.attached_state()) return state;
  return err(coded("internal", kNotAttached));
}

// Text that already starts with a known code passes through unchanged, so an error is not given a
// second code. Otherwise the wording decides, and "not found" is tested first: a text with both
// phrases becomes not_found.
std::string classify_remote_transfer_error(std::string_view text) {
  if (auto split = split_coded_error(text); split && is_error_code(split->code)) return std::string(text);
  std::string_view code = "sftp";
  if (contains(text, "SSH connection not found") || contains(text, "not found")) {
    code = "not_found";
  } else if (contains(text, "Permission denied")) {
    code = "EACCES";
  }
  return coded(code, text);
}

// Only the first ": " counts, and what stands before it is a code only if it has no blank.
// "ENOENT: gone: /a" gives code ENOENT and message "gone: /a", while "Cannot open: /a" keeps its
// whole text under the code "transfer".
TransferError transfer_error_from_text(std::string_view text) {
  const auto at = text.find(": ");
  if (at != std::string_view::npos && at > 0) {
    const auto front = text.substr(0, at);
    const bool blank = std::any_of(front.begin(), front.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
    if (!blank) return make_transfer_error(front, std::string(text.substr(at + 2)));
  }
  return make_transfer_error("transfer", std::string(text));
}

// For a missing file the message leads with the path, as in "/a/b: not found (open)", and leaves
// out the server's description. The other cases carry it.
TransferError sftp_open_error(std::string_view operation, std::string_view path, const ssh::Error& failure) {
  const std::string described = files::sftp_error_description(failure);
  if (files::is_no_such_file(failure)) {
    return make_transfer_error("ENOENT", std::string(path) + ": not found (" + std::string(operation) + ")");
  }
  if (files::is_permission_denied(failure)) {
    return make_transfer_error("EACCES",
                               "SFTP " + std::string(operation) + " denied for " + std::string(path) + ": " + described);
  }
  return make_transfer_error("sftp",
                             "SFTP " + std::string(operation) + " failed for " + std::string(path) + ": " + described);
}

// Chooses codes as sftp_open_error does but keeps one message form for all of them, with the
// description included even when the file is missing.
TransferError sftp_io_error(std::string_view operation, std::string_view path, const ssh::Error& failure) {
  const std::string described = files::sftp_error_description(failure);
  std::string_view code = "sftp";
  if (files::is_no_such_file(failure)) {
    code = "ENOENT";
  } else if (files::is_permission_denied(failure)) {
    code = "EACCES";
  }
  return make_transfer_error(code,
                             "SFTP " + std::string(operation) + " failed for " + std::string(path) + ": " + described);
}

asio::awaitable<Result<std::optional<ssh::SftpAttributes>>> lstat_transfer_path(ssh::SftpSession& sftp,
                                                                                 std::string path) {
  auto attrs = co_await sftp.lstat(path);
  if (attrs) co_return std::optional<ssh::SftpAttributes>(std::move(*attrs));
  // A missing path is an answer and not a failure: the result succeeds with an empty optional.
  // Callers must test both layers before using the attributes.
  if (files::is_no_such_file(attrs.error())) co_return std::optional<ssh::SftpAttributes>();
  const std::string described = files::sftp_error_description(attrs.error());
  co_return err(coded(files::is_permission_denied(attrs.error()) ? "EACCES" : "sftp",
                      "SFTP stat failed for " + path + ": " + described));
}

// Tidies the path as text, without asking the file system, and then checks the file itself.
// "/a//b/./c/" becomes "/a/b/c", and ".." is refused rather than resolved.
Result<LocalSource> check_native_local_source(std::string_view raw) {
  const std::string_view path = trim_unicode(raw);
  if (path.empty()) return err("EINVAL: Local path must not be empty");
  if (path.find('\0') != std::string_view::npos) return err("EINVAL: Local path must not contain a NUL byte");
  if (!path.starts_with('/')) return err("EINVAL: Local path must be absolute");
  std::string normal;
  std::size_t start = 0;
  // `<=` lets the piece after the last slash be visited too, even when empty; `start` then becomes
  // size + 1 and ends the loop. For "/a/.." this is the turn that finds the "..".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto piece = path.substr(start, end - start);
    start = end + 1;
    if (piece == "..") return err("EINVAL: Refusing a local path that contains a '..' component");
    if (piece.empty() || piece == ".") continue;
    normal.push_back('/');
    normal.append(piece);
  }
  // A path made of slashes and dots alone leaves nothing, so it stands for the root, which
  // stat_local_source then refuses as a directory.
  if (normal.empty()) normal = "/";
  return stat_local_source(normal);
}

// The path rules come from the files module here, but the test of the file itself is the same as
// for native paths.
Result<LocalSource> check_virtual_local_source(std::string_view path) {
  OTL_ASSIGN(auto normal, files::validate_absolute_local_path(path));
  return stat_local_source(normal);
}

std::string transfer_quota_error(std::uint64_t size, std::uint64_t used, std::uint64_t staging, std::uint64_t quota) {
  return coded("EQUOTA", "size=" + std::to_string(size) + " used=" + std::to_string(used) +
                             " staging=" + std::to_string(staging) + " quota=" + std::to_string(quota) +
                             " (transfer station quota exceeded)");
}

// The caller must hold the state lock. Passes when size, the other entries and the uploads in
// staging together do not exceed the quota: with quota 100, used 60 and staging 30, a size of 10
// fits and 11 does not.
Result<void> check_quota_locked(const StationState& state, std::string_view skip_entry_id, std::uint64_t size) {
  std::uint64_t used = 0;
  for (const auto& e : state.entries) {
    // The skipped entry's recorded size is replaced by `size`, which is what the copy has really
    // reached.
    if (e.id != skip_entry_id) used = saturating_add(used, e.size);
  }
  std::uint64_t staging = 0;
  for (const auto& [id, upload] : state.staging) staging = saturating_add(staging, upload.size);
  const std::uint64_t quota = state.settings.quota_bytes;
  if (quota < saturating_add(saturating_add(size, used), staging)) {
    return err(transfer_quota_error(size, used, staging, quota));
  }
  return ok();
}

// Takes the state lock itself, so code that already holds it calls check_quota_locked instead.
Result<void> check_transfer_quota(TransferStation& station, std::string_view skip_entry_id, std::uint64_t size) {
  auto state = station.lock_state();
  return check_quota_locked(*state, skip_entry_id, size);
}

bool job_is_active(TransferStation& station, const std::string& job_id) {
  auto state = station.lock_state();
  auto it = state->jobs.find(job_id);
  return it != state->jobs.end() && is_active(it->second.job.state);
}

// The view shares the slot's cancel flag, so a raise made later through the slot is seen by the
// holder without the lock.
std::optional<JobSlotView> lookup_job_slot(TransferStation& station, const std::string& job_id) {
  auto state = station.lock_state();
  auto it = state->jobs.find(job_id);
  if (it == state->jobs.end()) return std::nullopt;
  return JobSlotView{it->second.send_target, it->second.cancel};
}

// Answers a copy, which stays usable after the lock is released but does not follow later changes
// to the entry.
std::optional<TransferEntry> clone_transfer_entry(TransferStation& station, const std::string& entry_id) {
  auto state = station.lock_state();
  if (const TransferEntry* entry = state->find_entry(entry_id)) return *entry;
  return std::nullopt;
}

void report_job_progress(ProgressThrottle& throttle, TransferStation& station, const std::string& job_id,
                         const std::string& entry_id, std::uint64_t bytes) {
  const auto entry = clone_transfer_entry(station, entry_id);
  // At least 1, so an entry of size 0 does not divide by zero. With size 200 and 50 bytes written,
  // percent is 25.
  const std::uint64_t divisor = entry ? std::max<std::uint64_t>(entry->size, 1) : 1;
  const std::uint64_t percent = saturating_mul(bytes, 100) / divisor;
  const auto now = std::chrono::steady_clock::now();
  // A report is dropped only if it is both too soon and no higher in percent. A large file thus
  // reports at each new percent and, between those, once per interval.
  if (now - throttle.last_report < kProgressInterval && percent <= throttle.last_percent) return;
  throttle.last_report = now;
  throttle.last_percent = percent;

  auto state = station.lock_state();
  // The lock was free since the entry was cloned, so the job is looked up afresh and may be gone
  // or ended by now.
  auto it = state->jobs.find(job_id);
  if (it == state->jobs.end()) return;
  JobSlot& slot = it->second;
  if (slot.job.state != JobState::running || slot.cancel->load(std::memory_order_acquire)) return;
  // The source may have grown past the size recorded for the job; the shown count stops at the
  // total.
  slot.job.bytes = std::min(bytes, slot.job.total);
  slot.job.updated_at = now_millis();
  broadcast_transfer_event(state->subscribers, event::JobProgress{slot.job});
}

// The one place where a copy's outcome becomes a job state. Only a completed copy hands on its
// byte count.
void complete_transfer_job(TransferStation& station, const std::string& job_id, JobOutcome outcome) {
  if (auto* done = std::get_if<JobCompleted>(&outcome)) {
    finish_transfer_job(station, job_id, JobState::done, std::nullopt, done->bytes);
  } else if (std::holds_alternative<JobCancelled>(outcome)) {
    finish_transfer_job(station, job_id, JobState::cancelled, make_transfer_error("cancelled", "Transfer cancelled"));
  } else {
    finish_transfer_job(station, job_id, JobState::failed, std::get<JobFailed>(outcome).error);
  }
}

Result<TransferJob> schedule_fetch_job(std::shared_ptr<TransferStation> station, const TransferEntry& entry) {
  // Jobs with the same lane key run one after another. Fetches from one connection share its id as
  // key, and entries without a connection share the local lane.
  std::string lane_key = entry.connection_id.value_or(std::string(kLocalLane));
  const auto now = now_millis();
  TransferJob job{new_transfer_id("job"), entry.id, JobKind::fetch, entry.connection_id, JobState::queued, 0,
                  entry.size,            std::nullopt, std::nullopt, now, now};
  {
    auto state = station->lock_state();
    // The tests and the insertion share one hold of the lock, so a job cannot slip in after a
    // shutdown or clear has set its mark.
    if (state->shutting_down) return err("EBUSY: Transfer station is shutting down");
    if (state->clearing) return err("EBUSY: Transfer station is being cleared");
    JobSlot slot;
    slot.job = job;
    state->jobs.emplace(job.id, std::move(slot));
    broadcast_transfer_event(state->subscribers, event::JobStateChanged{job});
  }
  // Spawned after the lock is released and after the slot exists; start_job would find no job to
  // start if the task came first.
  spawn_transfer_job(std::move(station), job.id, std::move(lane_key));
  return job;
}

void spawn_transfer_job(std::shared_ptr<TransferStation> station, std::string job_id, std::string lane_key) {
  // Raised before the task is spawned, so whoever waits for the counter to reach zero also waits
  // for a task that has not begun. TaskCount takes over the matching decrement.
  station->active_tasks().fetch_add(1, std::memory_order_acq_rel);
  TaskCount count(std::move(station));
  runtime().spawn(counted_job_task(std::move(count), std::move(job_id), std::move(lane_key)));
}

asio::awaitable<void> run_transfer_job(std::shared_ptr<TransferStation> station, std::string job_id,
                                       std::string lane_key) {
  // The lane comes before the permit: a job queued behind another in its lane holds no permit
  // meanwhile, which leaves the permits to jobs that can run.
  auto lane = station->lane(lane_key);
  auto lane_guard = co_await lane->lock();
  auto permit = co_await station->permits().acquire();
  if (!permit) co_return;
  auto start = [station, job_id] { return start_job(*station, job_id); };
  auto kind = co_await runtime().run_blocking(std::move(start));
  if (kind == JobKind::fetch) {
    co_await run_fetch(station, job_id);
  } else if (kind == JobKind::send) {
    co_await send_cached_copy(station, job_id);
  }
  // Released in the reverse order of taking, so the next job of the lane finds the permit already
  // returned.
  permit->release();
  lane_guard.release();
}

asio::awaitable<JobOutcome> copy_local_source_to_cache(TransferEntry entry, std::filesystem::path part,
                                                       std::shared_ptr<TransferStation> station, std::string job_id,
                                                       bool virtual_source, std::shared_ptr<std::atomic<bool>> cancel) {
  auto copy = std::make_shared<CopyState>();
  copy->station = station;
  copy->job_id = job_id;
  copy->entry_id = entry.id;
  copy->part = part;
  copy->cancel = cancel;
  // Checking and opening happen in one hop, which keeps the time between them short. The checked
  // path is handed back because it may differ from the entry's text, and later errors name it.
  auto open_both = [copy, source_path = entry.source_path, virtual_source]() -> Result<std::string> {
    auto source = virtual_source ? check_virtual_local_source(source_path) : check_native_local_source(source_path);
    if (!source) return err(source.error());
    // Opened without following a link: the check above refused links, and a link put in its
    // place since must not be followed either.
    copy->source_fd = ::open(source->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (copy->source_fd < 0) return err(local_transfer_io_error("open local source", source->path, errno));
    // If the part file cannot be created, the source is already open; the destructor of CopyState
    // closes it.
    OTL_TRY(create_part(*copy));
    return source->path;
  };
  auto opened = co_await runtime().run_blocking(std::move(open_both));
  if (!opened) co_return JobFailed{transfer_error_from_text(opened.error())};

  const std::filesystem::path source = *opened;
  auto buffer = std::make_shared<std::string>(kCopyBufferBytes, '\0');
  while (true) {
    // A few blocks a hop to the blocking pool; every block is tested for a cancel first.
    auto copy_some = [copy, source, buffer] { return copy_local_blocks(*copy, source, *buffer, 16); };
    auto step = co_await runtime().run_blocking(std::move(copy_some));
    if (step.kind == Step::more) continue;
    // After a cancel or failure the part file is still open and has to be closed before
    // commit_fetch removes it. After `end` it is closed already and this does nothing.
    auto close_part = [copy] { (void)copy->part_file.close_now(); };
    co_await runtime().run_blocking(std::move(close_part));
    if (step.kind == Step::end) co_return JobCompleted{copy->bytes};
    if (step.kind == Step::cancelled) co_return JobCancelled{};
    co_return JobFailed{step.error};
  }
}

// Raises the flags under the lock and finishes the jobs after it is released, working from
// collected ids so that the map is not walked while jobs are being ended. A copy in progress sees
// its flag at the next should_stop.
void fail_connection_transfer_jobs(TransferStation& station, const std::string& connection_id) {
  std::vector<std::string> ids;
  {
    auto state = station.lock_state();
    for (auto& [id, slot] : state->jobs) {
      if (!job_runs_on_connection(connection_id, slot.job)) continue;
      slot.cancel->store(true, std::memory_order_release);
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    finish_transfer_job(station, id, JobState::failed,
                        make_transfer_error("sftp", "SSH connection " + connection_id + " closed during transfer"));
  }
}

}  // namespace otl::transfer
