/*
 * Keeps each task in a directory of its own, holding three output files and a JSON record.
 * Creation makes the directory, then the empty output files, then the record; later saves replace
 * the record through a temporary file. Create, save and load all get their path from
 * task_dir_path, which checks the id first. Listing walks the directories instead and skips what
 * it cannot use.
 */
#include "otl/agent_files/task_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/text.hpp"
#include "otl/agent_files/dirs.hpp"

namespace otl::agent {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

std::atomic<std::uint64_t> g_task_id_counter{1};

// Every directory made on the way to a task directory is private; the umask may narrow the
// task directory further, so it is set to exactly owner-only.
int make_task_dir(const fs::path& dir) {
  if (int e = detail::make_dirs(dir, kPrivateDir)) return e;
  ::chmod(dir.c_str(), kPrivateDir);
  return 0;
}

// Creates or truncates a private file and closes it; answers errno, 0 on success.
int create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return errno;
  ::fchmod(fd, kPrivateFile);  // a file that existed keeps no wider mode
  ::close(fd);
  return 0;
}

// JSON needs UTF-8, so other bytes in a path are replaced rather than making the whole record
// impossible to encode.
std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

}  // namespace

std::string next_task_id() {
  std::uint64_t ms = now_millis();
  // The counter separates ids made in the same millisecond, as in task-5000-7 and task-5000-8; the
  // time separates runs of the process, since the counter starts again at 1. Relaxed order is
  // enough because only the number's uniqueness matters.
  std::uint64_t n = g_task_id_counter.fetch_add(1, std::memory_order_relaxed);
  return "task-" + std::to_string(ms) + "-" + std::to_string(n);
}

Result<fs::path> task_dir_path(const fs::path& tasks_dir, std::string_view id) {
  // This must come before the join: an absolute id would replace tasks_dir altogether, and ".."
  // would climb out of it.
  OTL_TRY(validate_task_id(id));
  return tasks_dir / std::string(id);
}

Result<void> write_task_record(const fs::path& path, const TaskRecord& record) {
  OTL_ASSIGN(std::string text, task_record_pretty(record));
  AtomicWriteOptions options;
  options.mode = kPrivateFile;
  options.temp_path = path;
  // "x.json" becomes "x.json.tmp" in the same directory, so the rename stays within one file
  // system. The name is the same for each save of a record, so saves of one task must not overlap.
  options.temp_path.replace_extension("json.tmp");
  // Without syncing, a saved record may not survive a power loss.
  options.sync_file = false;
  options.sync_directory = false;
  options.keep_temp_on_failure = true;
  auto failure = write_file_atomic(path, text, options);
  if (!failure) return ok();
  // The message names the file that the failed step was about: the record for a rename, the
  // temporary file for anything earlier.
  if (failure->step == AtomicStep::rename) {
    return err("Could not replace task record " + path.string() + ": " + failure->system);
  }
  return err("Could not write " + options.temp_path.string() + ": " + failure->system);
}

Result<TaskRecord> FileTaskStore::create_task_record(const TaskSpec& spec) {
  std::string id = next_task_id();
  OTL_ASSIGN(fs::path dir, task_dir_path(tasks_dir_, id));
  if (int e = make_task_dir(dir)) return err("Could not create task directory: " + errno_text(e));
  const fs::path stdout_path = dir / kTaskStdoutFile;
  const fs::path stderr_path = dir / kTaskStderrFile;
  const fs::path log_path = dir / kTaskOutputFile;
  // The output files come before the record because open_task_log does not create them. If a step
  // fails, the directory stays without a record and list_task_records passes over it.
  for (const fs::path* p : {&stdout_path, &stderr_path, &log_path}) {
    if (int e = create_private_file(*p)) return err("Could not create " + p->string() + ": " + errno_text(e));
  }
  TaskRecord record;
  record.id = std::move(id);
  record.host_id = spec.host_id;
  record.host = spec.host;
  record.command = spec.command;
  record.cwd = spec.cwd;
  record.agent = spec.agent;
  record.shell = spec.shell;
  record.timeout_sec = spec.timeout_sec;
  record.model = spec.model;
  record.sandbox = spec.sandbox;
  record.custom_command = spec.custom_command;
  record.retry_of = spec.retry_of;
  record.status = std::string(task_status::running);
  record.started_at = now_millis();
  record.stdout_path = path_text(stdout_path);
  record.stderr_path = path_text(stderr_path);
  record.log_path = path_text(log_path);
  OTL_TRY(write_task_record(dir / kTaskMetaFile, record));
  return record;
}

Result<void> FileTaskStore::save_task_record(const TaskRecord& record) {
  OTL_ASSIGN(fs::path dir, task_dir_path(tasks_dir_, record.id));
  return write_task_record(dir / kTaskMetaFile, record);
}

Result<TaskRecord> FileTaskStore::load_task_record(std::string_view id) {
  OTL_ASSIGN(fs::path dir, task_dir_path(tasks_dir_, id));
  const fs::path meta = dir / kTaskMetaFile;
  ReadFileError read_error;
  auto text = read_file(meta, &read_error);
  // Any read failure is reported as not found, with the system's reason in brackets.
  if (!text) return err("Task not found: " + std::string(id) + " (" + read_error.system + ")");
  auto record = read_task_record_json(*text);
  if (!record) return err("Task record " + meta.string() + " is not readable: " + record.error());
  return record;
}

Result<std::vector<TaskRecord>> list_task_records(const fs::path& tasks_dir, std::uint32_t limit) {
  // A limit of 0 becomes 1, and one above kTaskListMax is lowered to it.
  limit = std::clamp<std::uint32_t>(limit, 1, kTaskListMax);
  std::vector<TaskRecord> records;
  DIR* listing = ::opendir(tasks_dir.c_str());
  if (!listing) {
    // A missing directory means no tasks, not an error.
    if (errno == ENOENT) return records;
    return err("Could not read the task directory " + tasks_dir.string() + ": " + errno_text(errno));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;  // the end, or an entry that cannot be read: what was read is kept
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!detail::entry_is_directory(tasks_dir, entry)) continue;
    auto text = read_file(tasks_dir / entry->d_name / kTaskMetaFile, nullptr);
    if (!text) continue;
    auto record = read_task_record_json(*text);
    // One damaged record, or one without an agent, does not fail the whole listing.
    if (!record || !record->agent) continue;
    records.push_back(std::move(record).value());
  }
  ::closedir(listing);
  std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
    // Newest first. Equal times fall back to comparing ids as text, so task-5000-9 comes before
    // task-5000-10.
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.id > b.id;
  });
  // Cut only after sorting; earlier, the limit would keep whichever entries readdir happened to
  // return first.
  if (records.size() > limit) records.resize(limit);
  return records;
}

}  // namespace otl::agent
