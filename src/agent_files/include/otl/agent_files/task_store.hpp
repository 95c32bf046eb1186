#pragma once
// The task directories under <data dir>/tasks (beside `agent`, not inside it): one directory a
// task, named by its id, holding meta.json (the record, pretty form) and the three logs
// stdout.log, stderr.log and output.log (both streams in arrival order).
//
// Task logs hold whatever remote commands print, so everything here is private to the user:
// directories 0700, files 0600.
//
// The store takes no lock. One writer per record at a time (its runner; the start-up recovery
// runs before any connection is served); readers always see a whole meta.json because it is
// replaced by a rename of meta.json.tmp.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "otl/agent_files/task_record.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

inline constexpr std::string_view kTaskMetaFile = "meta.json";
inline constexpr std::string_view kTaskStdoutFile = "stdout.log";
inline constexpr std::string_view kTaskStderrFile = "stderr.log";
inline constexpr std::string_view kTaskOutputFile = "output.log";
inline constexpr std::uint32_t kTaskListMax = 200;

// "task-{ms}-{n}", n from this process's own task counter (from 1, one per id formed).
std::string next_task_id();

// The tasks directory joined with the id, after validate_task_id (whose text it returns).
Result<std::filesystem::path> task_dir_path(const std::filesystem::path& tasks_dir, std::string_view id);

// Writes the pretty form to <path>.tmp ("meta.json.tmp"), mode 0600, without a sync, then
// renames it over `path`. A failed write or rename leaves the temporary file where it is and
// `path` unchanged. Texts: "Could not encode the task record: {}", "Could not write {}: {}",
// "Could not replace task record {}: {}".
Result<void> write_task_record(const std::filesystem::path& path, const TaskRecord& record);

// The agent task records (those with `agent`), newest `startedAt` first, equal times by the
// larger id (byte order) first; at most `limit` of them, the limit bounded to 1..200.
// Entries that are not directories (links are not followed), lack a readable meta.json or do
// not decode are skipped silently. A missing tasks directory lists as empty; any other listing
// failure: "Could not read the task directory {}: {}".
Result<std::vector<TaskRecord>> list_task_records(const std::filesystem::path& tasks_dir, std::uint32_t limit);

// How the bridge host's runners and task methods reach records. Failures are plain texts.
class TaskStore {
 public:
  virtual ~TaskStore() = default;
  // A new record in status "running" with its directory and three empty logs.
  virtual Result<TaskRecord> create_task_record(const TaskSpec& spec) = 0;
  // Rewrites meta.json of the record's id.
  virtual Result<void> save_task_record(const TaskRecord& record) = 0;
  virtual Result<TaskRecord> load_task_record(std::string_view id) = 0;
};

class FileTaskStore final : public TaskStore {
 public:
  explicit FileTaskStore(std::filesystem::path tasks_dir) : tasks_dir_(std::move(tasks_dir)) {}
  const std::filesystem::path& tasks_dir() const { return tasks_dir_; }

  // Texts: task_dir_path's, "Could not create task directory: {}", "Could not create {}: {}",
  // write_task_record's. Nothing already made is removed on failure.
  Result<TaskRecord> create_task_record(const TaskSpec& spec) override;
  Result<void> save_task_record(const TaskRecord& record) override;
  // Texts: task_dir_path's, "Task not found: {} ({})", "Task record {} is not readable: {}".
  Result<TaskRecord> load_task_record(std::string_view id) override;

 private:
  std::filesystem::path tasks_dir_;
};

}  // namespace otl::agent
