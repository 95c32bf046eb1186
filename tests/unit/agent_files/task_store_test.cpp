/*
 * Exercises the task store on a real temporary directory: creating, loading, saving and listing
 * records, and the failures of each. A record lives in a directory named after its id, as
 * meta.json beside three log files. It is saved by writing meta.json.tmp and renaming that over
 * the old file, and the failure tests block one of these two steps and check that the old record
 * survives. Listing reads the same directories back, so put_record lays them out by hand where a
 * test needs chosen ids and start times.
 */
#include "otl/agent_files/task_store.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/test/support.hpp"
#include "support.hpp"

namespace otl::agent {
namespace {

namespace fs = std::filesystem;
using otl::test::support::TempDir;
using test::plain_record;
using test::read_text;
using test::write_text;

// lstat looks at a link itself and not at its target. A failure returns 0, which equals none of
// the modes expected below, so a missing file fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets or clears the immutable flag; false where the file system or the user cannot.
bool set_immutable(const fs::path& p, bool on) {
  // Opening read-only matters, because a file that is already immutable cannot be opened for
  // writing and the flag could then not be cleared.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only the one bit is changed. The file's other flags are read first and written back as they
    // were.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A set agent is what makes a record show up in a listing; plain_record alone leaves it empty.
TaskRecord agent_record(std::string id, std::uint64_t started_at) {
  auto r = plain_record(std::move(id), started_at);
  r.agent = "pi";
  return r;
}

// The directory takes the record's own id as its name, as the store does it. The function returns
// void because a failed ASSERT needs a plain return.
void put_record(const fs::path& tasks, const TaskRecord& r) {
  fs::create_directories(tasks / r.id);
  ASSERT_TRUE(write_task_record(tasks / r.id / "meta.json", r));
}

std::vector<std::string> ids(const std::vector<TaskRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(FileTaskStore, CreatesAPrivateRunningRecordWithEmptyLogs) {
  TempDir tmp;
  const fs::path tasks = tmp / "data" / "tasks";  // missing parents are made too
  FileTaskStore store(tasks);
  TaskSpec spec{.host_id = "conn-1", .host = "Prod", .command = "make test", .cwd = "/srv", .agent = "codex",
                .timeout_sec = 60, .sandbox = "workspace-write", .retry_of = "task-1-1"};
  // Taken before the call, so the record's start time can be checked without knowing the exact
  // clock value.
  const std::uint64_t before = otl::now_millis();
  auto r = store.create_task_record(spec);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->id.starts_with("task-"));
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->host_id, "conn-1");
  EXPECT_EQ(r->cwd, "/srv");
  EXPECT_EQ(r->agent, "codex");
  EXPECT_EQ(r->timeout_sec, 60u);
  EXPECT_EQ(r->sandbox, "workspace-write");
  EXPECT_EQ(r->retry_of, "task-1-1");
  // What the spec leaves out must stay absent, and a running task has no result yet.
  EXPECT_FALSE(r->shell || r->model || r->custom_command || r->exit_code || r->signal || r->finished_at || r->error);
  EXPECT_GE(r->started_at, before);
  const fs::path dir = tasks / r->id;
  EXPECT_EQ(r->stdout_path, (dir / "stdout.log").string());
  EXPECT_EQ(r->stderr_path, (dir / "stderr.log").string());
  EXPECT_EQ(r->log_path, (dir / "output.log").string());

  // Task logs hold whatever remote commands print: only the user reads them.
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);
  EXPECT_EQ(mode_of(tasks), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* name : {"meta.json", "stdout.log", "stderr.log", "output.log"}) {
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  EXPECT_EQ(read_text(dir / "stdout.log"), "");
  EXPECT_EQ(read_text(dir / "output.log"), "");
  // The temporary file is renamed into place, so none is left after a successful save.
  EXPECT_FALSE(fs::exists(dir / "meta.json.tmp"));

  auto loaded = store.load_task_record(r->id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *r);

  auto finished = *r;
  finished.status = "failed";
  finished.exit_code = -1;
  finished.finished_at = finished.started_at + 10;
  finished.error = "Remote command failed";
  // Saving finds the file through the record's id and replaces it whole; the load that follows
  // must return the changed fields as well.
  ASSERT_TRUE(store.save_task_record(finished));
  EXPECT_EQ(*store.load_task_record(r->id), finished);
}

TEST(FileTaskStore, IdsCountFromOneInEveryProcess) {
  TempDir tmp;
  // The counter belongs to a process, and other tests in this one may already have moved it. Only
  // a new process can show that it starts at 1. The probe exits with 1 if the record cannot be
  // created.
  auto run = otl::test::support::run_command({OTL_TASK_ID_PROBE, (tmp / "tasks").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.output.starts_with("task-")) << run.output;
  EXPECT_TRUE(run.output.ends_with("-1\n")) << run.output;

  // Within one process every record takes the next number.
  FileTaskStore store(tmp / "tasks");
  auto a = store.create_task_record({.host_id = "c", .host = "h", .command = "x"});
  auto b = store.create_task_record({.host_id = "c", .host = "h", .command = "x"});
  ASSERT_TRUE(a && b);
  // Reads the number after the last dash, so "task-5-12" gives 12. Only the difference between two
  // ids is checked, as the start value is not known here.
  auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(counter(b->id), counter(a->id) + 1);
}

TEST(FileTaskStore, LoadFailuresNameTheTaskOrTheFile) {
  TempDir tmp;
  FileTaskStore store(tmp.path());
  auto missing = store.load_task_record("task-9-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task not found: task-9-9 (" + errno_text(ENOENT) + ")");

  // The id is checked before the store looks for a file, so "../x" gets the message about
  // characters and not "Task not found".
  auto bad_id = store.load_task_record("../x");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "Task id may only contain letters, digits, '-', '_' and '.'");

  fs::create_directories(tmp / "task-1-2");
  // The second id value starts at column 23: the first member with its comma ends at 17, and the
  // key and colon take 18 to 22.
  write_text(tmp / "task-1-2" / "meta.json",
             "{\"id\":\"task-1-2\",\"id\":\"task-1-2\",\"hostId\":\"c\",\"host\":\"h\",\"command\":\"x\","
             "\"status\":\"running\",\"startedAt\":1,\"stdoutPath\":\"o\",\"stderrPath\":\"e\",\"logPath\":\"l\"}");
  auto twice = store.load_task_record("task-1-2");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Task record " + (tmp / "task-1-2" / "meta.json").string() +
                               " is not readable: duplicate field `id` at line 1 column 23");
}

TEST(WriteTaskRecord, AFailedRenameLeavesTheOldRecordAndTheTemporaryFile) {
  TempDir tmp;
  const fs::path meta = tmp / "meta.json";
  const auto old_record = plain_record();
  ASSERT_TRUE(write_task_record(meta, old_record));
  const std::string before = read_text(meta);
  auto next = old_record;
  next.status = "succeeded";
  next.exit_code = 0;
  // An immutable target makes the rename fail while the temporary file beside it can still be
  // written. Setting the flag needs a privilege and a file system that supports it, so the test is
  // skipped elsewhere.
  if (!set_immutable(meta, true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  auto r = write_task_record(meta, next);
  // Cleared before the first ASSERT, since a failing one would leave the test with a file that
  // cannot be deleted.
  set_immutable(meta, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not replace task record " + meta.string() + ": ")) << r.error();
  EXPECT_EQ(read_text(meta), before);
  // The temporary file holds the complete new record, so the failed save loses neither the old
  // state nor the new one.
  EXPECT_EQ(read_text(tmp / "meta.json.tmp"), *task_record_pretty(next));
  EXPECT_EQ(mode_of(tmp / "meta.json.tmp"), 0600u);
}

TEST(WriteTaskRecord, AnUnwritableTemporaryFileLeavesTheOldRecord) {
  TempDir tmp;
  const fs::path meta = tmp / "meta.json";
  ASSERT_TRUE(write_task_record(meta, plain_record()));
  const std::string before = read_text(meta);
  // A directory with something in it takes the temporary file's name. It cannot be opened for
  // writing, which gives EISDIR, and a simple remove would not clear it away.
  fs::create_directories(tmp / "meta.json.tmp" / "in-the-way");
  // This record has the same id but another start time and an agent, so any part of it reaching
  // meta.json would show in the comparison.
  auto r = write_task_record(meta, agent_record("task-5-1", 6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not write " + (tmp / "meta.json.tmp").string() + ": " + errno_text(EISDIR));
  EXPECT_EQ(read_text(meta), before);
}

TEST(FileTaskStore, ACreateThatCannotMakeItsDirectorySaysSo) {
  TempDir tmp;
  write_text(tmp / "tasks", "a plain file where the directory belongs");
  FileTaskStore store(tmp / "tasks");
  auto r = store.create_task_record({.host_id = "c", .host = "h", .command = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not create task directory: " + errno_text(ENOTDIR));
}

TEST(ListTaskRecords, AgentRecordsOnlyNewestFirstWithIdsInByteOrder) {
  TempDir tmp;
  const fs::path tasks = tmp / "tasks";
  // A tasks directory that does not exist is an empty list and not an error, as on a first start.
  EXPECT_TRUE(list_task_records(tasks, 50)->empty());  // no tasks directory yet
  fs::create_directories(tasks);
  EXPECT_TRUE(list_task_records(tasks, 50)->empty());

  // Three records share a start time, so their ids decide, compared byte by byte and in falling
  // order: "task-5-9" comes before "task-5-10" because '9' is greater than '1', and "task-5-1"
  // comes last as the shorter prefix.
  put_record(tasks, agent_record("task-5-1", 5));
  put_record(tasks, agent_record("task-5-10", 5));
  put_record(tasks, agent_record("task-5-9", 5));
  put_record(tasks, agent_record("task-6-1", 6));
  put_record(tasks, plain_record("task-100-1", 100));  // plain command tasks are never listed
  fs::create_directories(tasks / "task-7-1");           // no meta.json
  fs::create_directories(tasks / "task-8-1");
  // A record that cannot be read is passed over, so one broken file does not cost the user the
  // whole list.
  write_text(tasks / "task-8-1" / "meta.json", "{\"id\":");
  write_text(tasks / "task-9-1", "a plain file");
  fs::create_symlink(tasks / "task-6-1", tasks / "task-9-2");  // links are not followed

  auto all = list_task_records(tasks, 50);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"task-6-1", "task-5-9", "task-5-10", "task-5-1"}));
  EXPECT_EQ((*all)[0], agent_record("task-6-1", 6));

  // A limit of 0 is raised to 1. The limit is applied after sorting, so it keeps the newest
  // records and not the first ones found.
  EXPECT_EQ(ids(*list_task_records(tasks, 0)), std::vector<std::string>{"task-6-1"});
  EXPECT_EQ(ids(*list_task_records(tasks, 2)), (std::vector<std::string>{"task-6-1", "task-5-9"}));
}

TEST(ListTaskRecords, ALimitAbove200ListsAt200) {
  TempDir tmp;
  // Start times run from 1000 to 1204. The 200 newest are numbers 204 down to 5, so the five
  // oldest fall away.
  for (int i = 0; i < 205; ++i) put_record(tmp.path(), agent_record("task-1-" + std::to_string(i), 1000 + i));
  auto r = list_task_records(tmp.path(), 1000);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 200u);
  EXPECT_EQ(r->front().id, "task-1-204");
  EXPECT_EQ(r->back().id, "task-1-5");
}

TEST(ListTaskRecords, AListingThatFailsOtherwiseThanByAbsenceSaysSo) {
  TempDir tmp;
  // Only absence counts as an empty list. A plain file in the directory's place is a failure the
  // caller must see.
  write_text(tmp / "tasks", "not a directory");
  auto r = list_task_records(tmp / "tasks", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not read the task directory " + (tmp / "tasks").string() + ": " + errno_text(ENOTDIR));
}

}  // namespace
}  // namespace otl::agent
