#include <sys/stat.h>

#include <algorithm>

#include "otl/app/app.hpp"
#include "otl/core/text.hpp"
#include "station_fixture.hpp"

namespace otl::transfer::testing {
namespace {

// Every job tells one story: queued, then running with any progress, then one final state,
// and nothing after it.
void expect_one_story(const std::vector<Json>& events, const std::string& job_id, const std::string& final_state) {
  auto s = story_of(events, job_id);
  ASSERT_FALSE(s.states.empty()) << job_id;
  EXPECT_EQ(s.states.front(), "queued") << job_id;
  EXPECT_EQ(std::count_if(s.states.begin(), s.states.end(), is_final), 1) << job_id;
  EXPECT_EQ(s.states.back(), final_state) << s.last.dump();
  std::size_t last = final_position(events, job_id);
  for (std::size_t i = last + 1; i < events.size(); ++i) {
    if (!events[i].contains("job")) continue;
    EXPECT_NE(events[i]["job"]["id"], job_id) << "event after the end: " << events[i];
  }
}

// Whether a file holds exactly `size` zero bytes (what a held fetch copies of its sparse source).
bool zeros_of_size(const fs::path& p, std::uint64_t size) {
  std::ifstream in(p, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  return data.size() == size && std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; });
}

// Lanes and permits, read from the event stream: fetches from one host run one after the
// other, two hosts and the local lane run side by side, a fourth job waits for a permit, and
// local fetches run one after the other.
TEST_F(StationTest, JobsKeepToTheirLanesAndThreePermits) {
  put("a2.txt", "second on host A");
  auto& a1 = hold(0, "a1.bin", {at("a2.txt")});
  auto& b = hold(1, "b.bin");
  auto& c = hold(2, "c.bin");
  const auto l1_path = local_ / "l1.txt", l2_path = local_ / "l2.txt", l3_path = local_ / "l3.txt";
  std::ofstream(l1_path) << "local one";
  std::ofstream(l2_path) << "local two";
  std::ofstream(l3_path) << "local three";

  auto host_a = add_remote(0, {a1.path, at("a2.txt")});
  ASSERT_EQ(host_a["added"].size(), 2u) << host_a.dump();
  auto host_b = add_remote(1, {b.path});
  ASSERT_EQ(host_b["added"].size(), 1u) << host_b.dump();
  const auto job_a1 = job_of(host_a["added"][0]["id"]), job_a2 = job_of(host_a["added"][1]["id"]);
  const auto job_b = job_of(host_b["added"][0]["id"]);
  ASSERT_TRUE(wait_frozen(a1));
  ASSERT_TRUE(wait_frozen(b));

  // The third permit serves the local lane, one job after the other.
  auto locals = ok("transfer_add_local_native", {{"paths", {l1_path.string(), l2_path.string()}}});
  ASSERT_EQ(locals["added"].size(), 2u) << locals.dump();
  const auto job_l1 = job_of(locals["added"][0]["id"]), job_l2 = job_of(locals["added"][1]["id"]);
  ASSERT_TRUE(wait_final(job_l2));
  {
    auto events = events_->events();
    EXPECT_GT(position_of(events, job_l2, "running"), final_position(events, job_l1));
    EXPECT_EQ(final_position(events, job_a1), std::string::npos) << "host A's first fetch is still held";
    EXPECT_EQ(position_of(events, job_a2, "running"), std::string::npos) << "host A's lane is taken";
  }

  // Three held fetches on three hosts take every permit; a local fetch then waits for one.
  auto host_c = add_remote(2, {c.path});
  const auto job_c = job_of(host_c["added"][0]["id"]);
  ASSERT_TRUE(wait_frozen(c));
  auto third = ok("transfer_add_local_native", {{"paths", {l3_path.string()}}});
  const auto job_l3 = job_of(third["added"][0]["id"]);
  release(a1);
  ASSERT_TRUE(wait_final(job_l3));
  {
    auto events = events_->events();
    EXPECT_GT(position_of(events, job_l3, "running"), final_position(events, job_a1))
        << "the local fetch started before a permit was free";
    // Host A's second fetch got its lane only after the first ended, and the freed permit
    // went to the job that had waited for it longest.
    const auto a2_running = position_of(events, job_a2, "running");
    if (a2_running != std::string::npos) EXPECT_GT(a2_running, position_of(events, job_l3, "running"));
  }
  release(b);
  release(c);
  for (const auto& job : {job_a2, job_b, job_c}) ASSERT_TRUE(wait_final(job)) << job;
  wait_idle();

  auto events = events_->events();
  for (const auto& job : {job_a1, job_a2, job_b, job_c, job_l1, job_l2, job_l3}) expect_one_story(events, job, "done");
  EXPECT_GT(position_of(events, job_a2, "running"), final_position(events, job_a1));
  // Never more than three running at once, and three at the height.
  std::set<std::string> running;
  std::size_t most = 0;
  for (const auto& e : events) {
    if (e["type"] != "jobState") continue;
    const auto id = e["job"]["id"].get<std::string>();
    if (e["job"]["state"] == "running") running.insert(id);
    if (is_final(e["job"]["state"])) running.erase(id);
    most = std::max(most, running.size());
  }
  EXPECT_EQ(most, 3u);

  const auto a1_entry = snapshot_entry(host_a["added"][0]["id"]);
  EXPECT_EQ(a1_entry["status"], "ready");
  // The entry's size follows the bytes fetched (the source was cut while held); the job shows
  // its total.
  EXPECT_LT(a1_entry["size"], 1ull << 30);
  EXPECT_TRUE(zeros_of_size(object_dir(a1_entry["id"]) / "a1.bin", a1_entry["size"]));
  EXPECT_EQ(story_of(events, job_a1).last["bytes"], 1ull << 30);
  EXPECT_EQ(files_of(a1_entry["id"]), std::vector<std::string>{"a1.bin"}) << "no part file is left";
  EXPECT_EQ(read(object_dir(host_a["added"][1]["id"]) / "a2.txt"), "second on host A");
  EXPECT_EQ(read(object_dir(locals["added"][1]["id"]) / "l2.txt"), "local two");
}

// A teardown fails the connection's running and queued fetches at once; the queued job's task
// later gets its lane and a permit and ends without a word.
TEST_F(StationTest, TeardownFailsRunningAndQueuedFetchesAtOnce) {
  put("waiting.txt", "never fetched");
  auto& held = hold(0, "held.bin", {at("waiting.txt")});
  auto added = add_remote(0, {held.path, at("waiting.txt")});
  ASSERT_EQ(added["added"].size(), 2u) << added.dump();
  const auto running = job_of(added["added"][0]["id"]), queued = job_of(added["added"][1]["id"]);
  ASSERT_TRUE(wait_frozen(held));

  const std::string id = host(0);
  ok("ssh_disconnect", {{"connectionId", id}});
  ids_[0].clear();
  const std::string message = "SSH connection " + id + " closed during transfer";
  {
    // Ended by the teardown itself, before the disconnect answered.
    auto events = events_->events();
    for (const auto& job : {running, queued}) {
      auto s = story_of(events, job);
      ASSERT_FALSE(s.states.empty());
      EXPECT_EQ(s.states.back(), "failed") << job;
      EXPECT_EQ(s.last["error"], Json({{"code", "sftp"}, {"message", message}}));
    }
  }
  release(held);
  wait_idle();
  auto events = events_->events();
  expect_one_story(events, running, "failed");
  expect_one_story(events, queued, "failed");
  EXPECT_EQ(story_of(events, queued).states, (std::vector<std::string>{"queued", "failed"}));
  for (const auto& e : added["added"]) {
    auto entry = snapshot_entry(e["id"]);
    EXPECT_EQ(entry["status"], "error");
    EXPECT_EQ(entry["error"]["message"], message);
    EXPECT_TRUE(files_of(e["id"]).empty()) << "no part file is left";
  }
}

// At exit active jobs end interrupted, and a task that had not started never starts.
TEST_F(StationTest, ExitInterruptsActiveJobsAndUnstartedOnesNeverStart) {
  put("behind.txt", "queued behind");
  auto& held = hold(0, "exit.bin", {at("behind.txt")});
  auto added = add_remote(0, {held.path, at("behind.txt")});
  ASSERT_EQ(added["added"].size(), 2u) << added.dump();
  const auto running = job_of(added["added"][0]["id"]), queued = job_of(added["added"][1]["id"]);
  ASSERT_TRUE(wait_frozen(held));

  app::handle_run_event(app_, RunEvent::exit);
  release(held);
  wait_idle();
  auto events = events_->events();
  expect_one_story(events, running, "interrupted");
  expect_one_story(events, queued, "interrupted");
  EXPECT_EQ(story_of(events, queued).states, (std::vector<std::string>{"queued", "interrupted"}));
  EXPECT_EQ(story_of(events, running).last["error"],
            Json({{"code", "interrupted"}, {"message", "Transfer was interrupted by app exit or restart"}}));
  EXPECT_TRUE(files_of(added["added"][0]["id"]).empty()) << "no part file is left";

  auto late = ok("transfer_add_remote", {{"connectionId", host(0)}, {"paths", {at("behind.txt")}}});
  ASSERT_EQ(late["rejected"].size(), 1u);
  EXPECT_EQ(late["rejected"][0]["code"], "EBUSY");
  EXPECT_EQ(late["rejected"][0]["message"], "Transfer station is shutting down");
  std::ofstream(local_ / "late.txt") << "late";
  auto late_local = ok("transfer_add_local_virtual", {{"paths", {(local_ / "late.txt").string()}}});
  ASSERT_EQ(late_local["rejected"].size(), 1u);
  EXPECT_EQ(late_local["rejected"][0]["message"], "Transfer station is shutting down");
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator(active_dir() / ".otl-transfer" / "objects", ec), {}), 2)
      << "a refused addition leaves no object directory";
}

// The commit: the size follows what was copied, an empty source sends no progress, and a copy
// that no longer fits the quota fails after the copy without leaving its part file.
TEST_F(StationTest, CommitFollowsTheBytesCopiedAndChecksTheQuota) {
  put("grows.txt", "0123456789");
  put("shrinks.txt", "0123456789");
  put("empty.txt", "");
  // Held ahead of them on the same host, so the sources change before they are read.
  auto& gate = hold(0, "gate.bin", {at("grows.txt"), at("shrinks.txt"), at("empty.txt")});
  auto added = add_remote(0, {gate.path, at("grows.txt"), at("shrinks.txt"), at("empty.txt")});
  ASSERT_EQ(added["added"].size(), 4u) << added.dump();
  ASSERT_TRUE(wait_frozen(gate));
  put("grows.txt", "0123456789abcdefghij");
  put("shrinks.txt", "0123");
  release(gate);

  struct Case {
    int index;
    std::uint64_t added_size, final_size;
    std::string content;
  };
  for (const Case& c : {Case{1, 10, 20, "0123456789abcdefghij"}, Case{2, 10, 4, "0123"}, Case{3, 0, 0, ""}}) {
    const auto& entry = added["added"][c.index];
    EXPECT_EQ(entry["size"], c.added_size);
    const auto job = job_of(entry["id"]);
    ASSERT_TRUE(wait_final(job));
    auto events = events_->events();
    expect_one_story(events, job, "done");
    auto s = story_of(events, job);
    EXPECT_EQ(s.last["bytes"], s.last["total"]) << "a finished job shows its total";
    if (c.final_size == 0) EXPECT_EQ(s.progress, 0u) << "an empty source reports no progress";
    auto stored = snapshot_entry(entry["id"]);
    EXPECT_EQ(stored["status"], "ready");
    EXPECT_EQ(stored["size"], c.final_size);
    EXPECT_EQ(read(object_dir(entry["id"]) / entry["cacheFile"].get<std::string>()), c.content);
  }

  // A quota lowered while a fetch runs is met at its commit.
  auto& over = hold(0, "over.bin");
  auto big = add_remote(0, {over.path});
  ASSERT_EQ(big["added"].size(), 1u) << big.dump();
  const auto job = job_of(big["added"][0]["id"]);
  ASSERT_TRUE(wait_frozen(over));
  std::uint64_t used = 0;
  const auto snapshot = ok("transfer_snapshot");
  for (const auto& e : snapshot["entries"]) {
    if (e["id"] != big["added"][0]["id"]) used += e["size"].get<std::uint64_t>();
  }
  ok("transfer_settings_set", {{"quotaBytes", used + 1000}});
  release(over);
  ASSERT_TRUE(wait_final(job));
  auto s = story_of(events_->events(), job);
  EXPECT_EQ(s.states.back(), "failed");
  EXPECT_EQ(s.last["error"]["code"], "EQUOTA");
  const std::string tail = " used=" + std::to_string(used) + " staging=0 quota=" + std::to_string(used + 1000) +
                           " (transfer station quota exceeded)";
  const std::string message = s.last["error"]["message"];
  EXPECT_TRUE(message.starts_with("size=") && message.ends_with(tail)) << message;
  EXPECT_GE(std::stoull(message.substr(5)), 65536u) << "the whole copy is counted";
  EXPECT_EQ(snapshot_entry(big["added"][0]["id"])["status"], "error");
  EXPECT_TRUE(files_of(big["added"][0]["id"]).empty()) << "no part file and no cached copy";
}

// A source that passes the quota stops while it is copied, not after the whole of it; nothing
// of it stays in the cache.
TEST_F(StationTest, ACopyStopsAtTheQuotaWhileItRuns) {
  auto& big = hold(0, "big.bin");
  auto added = add_remote(0, {big.path});
  ASSERT_EQ(added["added"].size(), 1u) << added.dump();
  const std::string id = added["added"][0]["id"];
  ASSERT_TRUE(wait_frozen(big));
  std::uint64_t used = 0;
  const auto snapshot = ok("transfer_snapshot");  // the loop below reads into it
  for (const auto& e : snapshot["entries"]) {
    if (e["id"] != id) used += e["size"].get<std::uint64_t>();
  }
  ok("transfer_settings_set", {{"quotaBytes", used + (8u << 20)}});
  thaw(big);
  ASSERT_TRUE(wait_final(job_of(id)));
  auto s = story_of(events_->events(), job_of(id));
  EXPECT_EQ(s.states.back(), "failed");
  EXPECT_EQ(s.last["error"]["code"], "EQUOTA");
  const std::string message = s.last["error"]["message"];
  ASSERT_TRUE(message.starts_with("size=")) << message;
  const auto size = std::stoull(message.substr(5));
  EXPECT_GT(size, 8u << 20);
  EXPECT_LT(size, 256u << 20) << "stopped near the quota, not at the end of the 1 GiB source";
  EXPECT_TRUE(files_of(id).empty()) << "no part file and no cached copy";
}

// Remote paths: each refusal on its own, the others still added.
TEST_F(StationTest, RemotePathsAreCheckedOneByOne) {
  put("file.txt", "a file");
  put("dir/inside.txt", "x");
  fs::create_symlink(at("file.txt"), at("link.txt"));
  support::chown_to_test_user(work_.path());
  // A directory the test user may not enter.
  fs::create_directories(at("closed/secret"));
  ::chmod(at("closed").c_str(), 0700);
  Feeder fifo(at("special.fifo"), "special bytes");

  struct Case {
    std::string path;
    std::string code, message;  // empty code: added
  };
  const std::vector<Case> cases = {
      {"   ", "EINVAL", "Remote path must not be empty"},
      {std::string("a\0b", 3), "EINVAL", "Remote path must not be empty"},
      {at("missing.txt"), "ENOENT", at("missing.txt") + ": no such file"},
      {at("link.txt"), "EINVAL", at("link.txt") + " is a symbolic link; links are not supported"},
      {at("dir"), "EINVAL", at("dir") + " is a directory; folders are not supported"},
      {at("closed/secret/x"), "EACCES", "SFTP stat failed for " + at("closed/secret/x") + ": Permission denied"},
      {"  " + at("file.txt") + " ", "", ""},
      // Special files would be copied until the disk is full, or never end.
      {fifo.path().string(), "EINVAL", fifo.path().string() + " is not a regular file; special files are not supported"},
      {"/dev/zero", "EINVAL", "/dev/zero is not a regular file; special files are not supported"},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  auto result = add_remote(0, paths);
  std::size_t added = 0, rejected = 0;
  for (const auto& c : cases) {
    if (c.code.empty()) {
      ASSERT_LT(added, result["added"].size());
      const auto& e = result["added"][added++];
      EXPECT_EQ(e["sourcePath"], std::string(trim_unicode(c.path)));
      EXPECT_EQ(e["sourceKind"], "remote");
      EXPECT_EQ(e["connectionId"], host(0));
      EXPECT_EQ(e["status"], "fetching");
      continue;
    }
    ASSERT_LT(rejected, result["rejected"].size());
    const auto& r = result["rejected"][rejected++];
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["code"], c.code) << c.path;
    EXPECT_EQ(r["message"].get<std::string>().substr(0, c.message.size()), c.message) << r["message"];
  }
  EXPECT_EQ(added, result["added"].size());
  EXPECT_EQ(rejected, result["rejected"].size());
  EXPECT_EQ(result["added"][0]["name"], "file.txt");
  EXPECT_EQ(result["added"][0]["size"], 6u);
  fifo.release();
  for (const auto& e : result["added"]) ASSERT_TRUE(wait_final(job_of(e["id"])));

  // Failures of the whole command.
  EXPECT_EQ(fails("transfer_add_remote", {{"connectionId", host(0)}, {"paths", Json::array()}}),
            Json({{"code", "EINVAL"}, {"message", "No remote paths were provided"}}));
  EXPECT_EQ(fails("transfer_add_remote", {{"connectionId", "conn-none"}, {"paths", {at("file.txt")}}}),
            Json({{"code", "not_found"}, {"message", "SSH connection not found"}}));
}

// Local paths through the native and the virtual check, side by side.
TEST_F(StationTest, LocalPathsAreCheckedByTheirOwnRules) {
  const auto dir = local_.path();
  std::ofstream(dir / "plain.txt") << "plain";
  std::ofstream(dir / "back\\slash.txt") << "slashed";
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  const std::string d = dir.string();

  struct Case {
    std::string path;
    std::string native_code, native_message;  // empty code: added
    std::string virtual_code, virtual_message;
  };
  const std::vector<Case> cases = {
      {"", "EINVAL", "Local path must not be empty", "EINVAL", "Path must not be empty"},
      {"plain.txt", "EINVAL", "Local path must be absolute", "EINVAL", "Path must be absolute"},
      {d + "/../plain.txt", "EINVAL", "Refusing a local path that contains a '..' component", "EINVAL",
       "Refusing a path that contains a '..' component"},
      {"/" + d + "/plain.txt", "", "", "EINVAL", "UNC paths are not supported"},
      {d + "/folder", "EINVAL", d + "/folder is a directory; folders are not supported", "EINVAL",
       d + "/folder is a directory; folders are not supported"},
      {d + "/link.txt", "EINVAL", d + "/link.txt is a symbolic link or reparse point", "EINVAL",
       d + "/link.txt is a symbolic link or reparse point"},
      {d + "/pipe", "EINVAL", d + "/pipe is not a regular file", "EINVAL", d + "/pipe is not a regular file"},
      {d + "/gone.txt", "ENOENT", "stat failed for " + d + "/gone.txt", "ENOENT", "stat failed for " + d + "/gone.txt"},
      {" " + d + "/./plain.txt ", "", "", "EINVAL", "Path must be absolute"},
      {d + "//back\\slash.txt", "", "", "", ""},
  };
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "virtual");
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    auto result = ok(native ? "transfer_add_local_native" : "transfer_add_local_virtual", {{"paths", paths}});
    std::size_t added = 0, rejected = 0;
    for (const auto& c : cases) {
      const auto& code = native ? c.native_code : c.virtual_code;
      const auto& message = native ? c.native_message : c.virtual_message;
      if (code.empty()) {
        ASSERT_LT(added, result["added"].size());
        const auto& e = result["added"][added++];
        EXPECT_EQ(e["sourceKind"], native ? "localNative" : "localVirtual");
        EXPECT_EQ(e["connectionId"], nullptr);
        EXPECT_EQ(e["sourcePath"].get<std::string>().find("//"), std::string::npos) << "normalized";
        continue;
      }
      ASSERT_LT(rejected, result["rejected"].size()) << c.path;
      const auto& r = result["rejected"][rejected++];
      EXPECT_EQ(r["path"], c.path);
      EXPECT_EQ(r["code"], code) << c.path << ": " << r["message"];
      EXPECT_EQ(r["message"].get<std::string>().substr(0, message.size()), message) << c.path;
    }
    EXPECT_EQ(added, result["added"].size());
    EXPECT_EQ(rejected, result["rejected"].size());
    const auto& slashed = result["added"][result["added"].size() - 1];
    EXPECT_EQ(slashed["name"], "slash.txt") << "a backslash separates the name only";
    EXPECT_EQ(slashed["sourcePath"], d + "/back\\slash.txt");
    for (const auto& e : result["added"]) ASSERT_TRUE(wait_final(job_of(e["id"])));
    EXPECT_EQ(read(object_dir(slashed["id"]) / slashed["cacheFile"].get<std::string>()), "slashed");
  }
  EXPECT_EQ(fails("transfer_add_local_native", {{"paths", Json::array()}}),
            Json({{"code", "EINVAL"}, {"message", "No local paths were provided"}}));
}

// The quota is tested as an entry is added: exactly full is admitted, one byte more refused
// with all four numbers, and nothing of the refused entry stays behind.
TEST_F(StationTest, QuotaBoundaryAtAdd) {
  const auto dir = local_.path();
  std::ofstream(dir / "seven.txt") << "1234567";
  std::ofstream(dir / "three.txt") << "123";
  ok("transfer_settings_set", {{"quotaBytes", 10}});
  auto first = ok("transfer_add_local_native", {{"paths", {(dir / "seven.txt").string(), (dir / "three.txt").string()}}});
  ASSERT_EQ(first["added"].size(), 2u) << first.dump();
  auto over = ok("transfer_add_local_native", {{"paths", {(dir / "three.txt").string()}}});
  ASSERT_EQ(over["rejected"].size(), 1u);
  EXPECT_EQ(over["rejected"][0]["code"], "EQUOTA");
  EXPECT_EQ(over["rejected"][0]["message"], "size=3 used=10 staging=0 quota=10 (transfer station quota exceeded)");
  EXPECT_EQ(ok("transfer_snapshot")["entries"].size(), 2u);
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator(active_dir() / ".otl-transfer" / "objects", ec), {}), 2);
  for (const auto& e : first["added"]) ASSERT_TRUE(wait_final(job_of(e["id"])));
}

}  // namespace
}  // namespace otl::transfer::testing
