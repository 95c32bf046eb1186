#pragma once
// The job engine: every movement of bytes in or out of the station is a job, run as one task on
// the runtime. A task takes its lane (one per connection id, `local` for local sources), then
// one of the station's three permits, then passes the start check; whoever ends a job (its
// body, a cancel, a clear, a teardown, the exit) does it through finish_transfer_job, once.
//
// Threads: the job tasks run on the runtime; everything that writes the index or touches the
// local disk (the start of a send, the commit, every finish, part-file writes) goes to the
// blocking pool. Short state-lock reads and event sends happen anywhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/ssh/expected.hpp"
#include "otl/ssh/sftp.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer {

inline constexpr std::size_t kCopyBufferBytes = 65536;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// What a job body hands to complete_transfer_job.
struct JobCompleted {
  std::uint64_t bytes = 0;
};
struct JobCancelled {};
struct JobFailed {
  TransferError error;
};
using JobOutcome = std::variant<JobCompleted, JobCancelled, JobFailed>;

// Per running copy: reports at most once per 100 ms unless the whole percentage grew; the
// first block always reports.
struct ProgressThrottle {
  std::uint64_t last_percent = 0;
  std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
};

// The application state the setup hook attached, or "internal: Transfer manager is not
// attached to the app state".
Result<std::shared_ptr<app::AppState>> attached_app_state(TransferStation& station);

// Failure mappings.
// A session failure text, coded: not_found when it is about something not found, EACCES for a
// permission failure, sftp otherwise (a text that already carries a known code keeps it).
std::string classify_remote_transfer_error(std::string_view text);
// Splits "code: message"; a text whose front part is empty or holds white space gets `transfer`.
TransferError transfer_error_from_text(std::string_view text);
TransferError sftp_open_error(std::string_view operation, std::string_view path, const ssh::Error& failure);
TransferError sftp_io_error(std::string_view operation, std::string_view path, const ssh::Error& failure);

// The attributes of a remote path without following a final link; nothing when it does not
// exist; "EACCES: SFTP stat failed for {}: {}" or "sftp: ..." otherwise.
asio::awaitable<Result<std::optional<ssh::SftpAttributes>>> lstat_transfer_path(ssh::SftpSession& sftp,
                                                                                 std::string path);

// A checked local source: the normalized path and the file's size. Both checks stat the disk:
// run them on the blocking pool.
struct LocalSource {
  std::string path;
  std::uint64_t size = 0;
};
Result<LocalSource> check_native_local_source(std::string_view path);
Result<LocalSource> check_virtual_local_source(std::string_view path);

// "EQUOTA: size={} used={} staging={} quota={} (transfer station quota exceeded)".
std::string transfer_quota_error(std::uint64_t size, std::uint64_t used, std::uint64_t staging, std::uint64_t quota);
// The quota test with the state lock held: every entry but `skip_entry_id`, the open staging
// uploads and `size` against the quota; sums saturate.
Result<void> check_quota_locked(const StationState& state, std::string_view skip_entry_id, std::uint64_t size);
Result<void> check_transfer_quota(TransferStation& station, std::string_view skip_entry_id, std::uint64_t size);

// Table look-ups, each under the state lock.
bool job_is_active(TransferStation& station, const std::string& job_id);
struct JobSlotView {
  std::optional<SendTarget> send_target;
  std::shared_ptr<std::atomic<bool>> cancel;
};
std::optional<JobSlotView> lookup_job_slot(TransferStation& station, const std::string& job_id);
std::optional<TransferEntry> clone_transfer_entry(TransferStation& station, const std::string& entry_id);

// Throttled jobProgress of a running job whose cancel flag is clear.
void report_job_progress(ProgressThrottle& throttle, TransferStation& station, const std::string& job_id,
                         const std::string& entry_id, std::uint64_t bytes);

// finish_transfer_job for a body's outcome. Writes the index: blocking pool only.
void complete_transfer_job(TransferStation& station, const std::string& job_id, JobOutcome outcome);

// Queues a fetch of the entry (a copy) and starts its task; refused while shutting down or
// clearing. Answers the queued job.
Result<TransferJob> schedule_fetch_job(std::shared_ptr<TransferStation> station, const TransferEntry& entry);

// Counts the task, then starts run_transfer_job detached.
void spawn_transfer_job(std::shared_ptr<TransferStation> station, std::string job_id, std::string lane_key);
asio::awaitable<void> run_transfer_job(std::shared_ptr<TransferStation> station, std::string job_id,
                                       std::string lane_key);

// The local fetch body: checks the source again, then copies it into the part file.
asio::awaitable<JobOutcome> copy_local_source_to_cache(TransferEntry entry, std::filesystem::path part,
                                                       std::shared_ptr<TransferStation> station, std::string job_id,
                                                       bool virtual_source, std::shared_ptr<std::atomic<bool>> cancel);

// The teardown's step: every queued or running job of the connection ends failed with
// "SSH connection {} closed during transfer". Writes the index: blocking pool only.
void fail_connection_transfer_jobs(TransferStation& station, const std::string& connection_id);

}  // namespace otl::transfer
