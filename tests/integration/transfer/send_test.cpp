// Sending, cancelling, retrying, removing and clearing, through the dispatcher against real
// sshd hosts. Cached entries are made through the station itself (local fetches). The hosts
// serve this machine's file system, so the test looks at what arrived directly.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "station_fixture.hpp"

namespace otl::transfer::testing {
namespace {

class SendTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    events_->observer = [this](const Json& e) {
      observe(e);
      std::lock_guard lock(hook_m_);
      if (hook_) hook_(e);
    };
  }
  void TearDown() override {
    set_hook(nullptr);
    thaw_all();
    StationTest::TearDown();
  }

  // Runs for every event, on the sending thread, in order.
  void set_hook(std::function<void(const Json&)> hook) {
    std::lock_guard lock(hook_m_);
    hook_ = std::move(hook);
  }
  void freeze(int i) {
    std::lock_guard lock(frozen_m_);
    if (frozen_[i]) return;
    hosts_[i]->freeze_sessions();
    frozen_[i] = true;
  }
  void thaw_all() {
    std::lock_guard lock(frozen_m_);
    for (int i = 0; i < 3; ++i) {
      if (frozen_[i]) hosts_[i]->thaw_sessions();
      frozen_[i] = false;
    }
  }
  // Freezes host i at the first progress of a send of the entry, so the job stays running.
  void freeze_at_first_send_progress(int i, const std::string& entry_id) {
    set_hook([this, i, entry_id](const Json& e) {
      if (e["type"] == "jobProgress" && e["job"]["kind"] == "send" && e["job"]["entryId"] == entry_id) freeze(i);
    });
  }

  // Waits until host i is frozen.
  bool wait_frozen(int i) {
    return events_->wait_for([&](const std::vector<Json>&) {
      std::lock_guard lock(frozen_m_);
      return frozen_[i];
    });
  }
  // Plans and executes a send of the entry into dir on host i, which freezes at the send's first
  // progress (wait_frozen) so that the job stays running.
  struct Send {
    Json plan;
    Json batch;
  };
  Send frozen_send(int i, const std::string& dir, const std::string& entry_id) {
    freeze_at_first_send_progress(i, entry_id);
    Send send{plan(i, dir, {entry_id}), {}};
    send.batch = ok("transfer_execute_send", {{"planId", send.plan["planId"]}, {"decisions", Json::array()}});
    return send;
  }

  // A cached entry made by a local fetch; answers its id once it is ready.
  std::string cached(const std::string& name, const std::string& content) {
    const auto path = local_ / name;
    std::ofstream(path, std::ios::binary) << content;
    auto added = ok("transfer_add_local_native", {{"paths", {path.string()}}});
    EXPECT_EQ(added["added"].size(), 1u) << added.dump();
    if (added["added"].size() != 1) return {};
    const std::string id = added["added"][0]["id"];
    EXPECT_TRUE(wait_state(job_of(id), "done"));
    return id;
  }
  // A directory on the hosts, handed to the test user.
  std::string remote_dir(const std::string& rel) {
    fs::create_directories(at(rel));
    support::chown_to_test_user(at(rel));
    return at(rel);
  }
  Json plan(int i, const std::string& dir, const std::vector<std::string>& ids) {
    return ok("transfer_plan_send", {{"connectionId", host(i)}, {"targetDir", dir}, {"entryIds", ids}});
  }
  Json batch_done(const std::string& batch_id) {
    Json done;
    events_->wait_for([&](const std::vector<Json>& events) {
      for (const auto& e : events) {
        if (e["type"] == "batchDone" && e["batchId"] == batch_id) {
          done = e;
          return true;
        }
      }
      return false;
    });
    return done;
  }
  std::size_t count_events(const std::function<bool(const Json&)>& match) {
    auto events = events_->events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), match));
  }
  // The station's temporary files left in a host directory.
  static std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
      const std::string name = f.path().filename();
      if (name.starts_with(".otl-part-") || name.starts_with(".otl-bak-")) names.push_back(name);
    }
    return names;
  }
  // Starts a call and answers its waiter, for calls that must overlap.
  std::shared_ptr<support::Waiter> start(const std::string& command, const Json& args) {
    return driver_.start(command, args, events_);
  }
  static std::string code_of(const Json& error) { return error.is_object() ? error.value("code", "") : ""; }
  static std::string message_of(const Json& error) {
    return error.is_object() ? error.value("message", "") : error.is_string() ? error.get<std::string>() : error.dump();
  }
  // The error as its coded text, "code: message".
  static std::string coded_of(const Json& error) { return code_of(error) + ": " + message_of(error); }

  std::mutex hook_m_;
  std::function<void(const Json&)> hook_;
  std::mutex frozen_m_;
  bool frozen_[3] = {false, false, false};
};

// What the plan answers for target directories, entry lists, existing things and names.
TEST_F(SendTest, PlanLooksAtEveryTarget) {
  const auto report = cached("report.pdf", "new report");
  const auto folder = cached("d", "a file named like a folder");
  const auto link = cached("l", "a file named like a link");
  const auto con = cached("CON.txt", "device name");
  const std::string long_name = std::string(193, 'n') + ".tar.gz";
  const auto longer = cached(long_name, "long");
  const auto dots = cached(". . .", "dots");
  const auto dir = remote_dir("in");
  put("in/report.pdf", "old");
  put("in/report (1).pdf", "old 1");
  put("in/report (2).pdf", "old 2");
  fs::create_directory(dir + "/d");
  fs::create_symlink("report.pdf", dir + "/l");

  // The directory as given, with blanks, doubled slashes and "." pieces; one item per entry.
  auto p = plan(0, "  " + dir + "//./ ", {report, folder, link, report, con, longer, dots});
  EXPECT_TRUE(p["planId"].get<std::string>().starts_with("plan-"));
  EXPECT_EQ(p["connectionId"], host(0));
  EXPECT_EQ(p["targetDir"], dir);
  ASSERT_EQ(p["items"].size(), 6u) << p.dump();
  struct Item {
    std::string entry, name;
    bool exists;
    Json kind;
    std::string suggested;
    bool overwrite;
  };
  const Item expected[] = {
      {report, "report.pdf", true, "file", "report (3).pdf", true},
      {folder, "d", true, "dir", "d (1)", false},
      {link, "l", true, "symlink", "l (1)", true},
      {con, "_CON.txt", false, nullptr, "_CON (1).txt", true},
      {longer, std::string(117, 'n') + ".gz", false, nullptr, std::string(117, 'n') + " (1).gz", true},
      {dots, "file", false, nullptr, "file (1)", true},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& item = p["items"][i];
    const auto& want = expected[i];
    EXPECT_EQ(item["entryId"], want.entry) << item;
    EXPECT_EQ(item["name"], want.name) << item;
    EXPECT_EQ(item["targetPath"], dir + "/" + want.name) << item;
    EXPECT_EQ(item["exists"], want.exists) << item;
    EXPECT_EQ(item["kind"], want.kind) << item;
    EXPECT_EQ(item["suggestedName"], want.suggested) << item;
    EXPECT_EQ(item["overwriteAllowed"], want.overwrite) << item;
  }
  EXPECT_EQ(p["items"][0]["size"], 10u);

  // The root stays the root.
  auto root = plan(0, "/", {dots});
  EXPECT_EQ(root["targetDir"], "/");
  EXPECT_EQ(root["items"][0]["targetPath"], "/file");

  put("in/plain.txt", "not a directory");
  const std::pair<Json, std::string> refused[] = {
      {Json{{"targetDir", "srv/data"}, {"entryIds", {report}}},
       "EINVAL: Remote target directory must be an absolute POSIX path"},
      {Json{{"targetDir", dir + "/../in"}, {"entryIds", {report}}},
       "EINVAL: Refusing a remote path that contains a '..' component"},
      {Json{{"targetDir", "  "}, {"entryIds", {report}}}, "EINVAL: Remote target directory must not be empty"},
      {Json{{"targetDir", dir}, {"entryIds", Json::array()}}, "EINVAL: No entries were selected"},
      {Json{{"targetDir", dir + "/absent"}, {"entryIds", {report}}},
       "ENOENT: " + dir + "/absent: target directory not found"},
      {Json{{"targetDir", dir + "/plain.txt"}, {"entryIds", {report}}},
       "EINVAL: " + dir + "/plain.txt is not a plain remote directory"},
      {Json{{"targetDir", dir}, {"entryIds", {report, "entry-1-1"}}}, "ENOENT: Transfer entry entry-1-1 not found"},
  };
  for (const auto& [args, text] : refused) {
    Json a = args;
    a["connectionId"] = host(0);
    auto e = fails("transfer_plan_send", a);
    EXPECT_EQ(coded_of(e), text) << a.dump();
  }
  auto no_session = fails("transfer_plan_send", {{"connectionId", "nope"}, {"targetDir", dir}, {"entryIds", {report}}});
  EXPECT_EQ(code_of(no_session), "not_found") << no_session;

  // A cached copy that went missing keeps the entry out of a plan.
  ASSERT_TRUE(fs::remove(object_dir(dots) / "file"));
  auto gone = fails("transfer_plan_send", {{"connectionId", host(0)}, {"targetDir", dir}, {"entryIds", {dots}}});
  EXPECT_EQ(message_of(gone), "Cached copy for " + dots + " is missing") << gone;
}

// Decisions turn a plan into jobs: free targets are sent, existing ones skipped unless the
// page decided otherwise; overwriting replaces a file or a link itself, never a directory.
TEST_F(SendTest, ExecuteFollowsTheDecisions) {
  const auto free_one = cached("free.txt", "free");
  const auto kept = cached("kept.txt", "kept new");
  const auto skipped = cached("skipped.txt", "skipped new");
  const auto over = cached("over.txt", "over new");
  const auto via_link = cached("link.txt", "link new");
  const auto folder = cached("folder", "folder new");
  const auto renamed = cached("renamed.txt", "renamed new");
  const auto dir = remote_dir("out");
  put("out/kept.txt", "kept old");
  put("out/skipped.txt", "skipped old");
  put("out/over.txt", "over old");
  put("out/pointee.txt", "pointee");
  fs::create_symlink("pointee.txt", dir + "/link.txt");
  fs::create_directory(dir + "/folder");
  put("out/renamed.txt", "renamed old");

  auto p = plan(1, dir, {free_one, kept, skipped, over, via_link, folder, renamed});
  const std::string plan_id = p["planId"];
  auto decide = [](const std::string& entry, const std::string& action, Json name = nullptr) {
    Json d = {{"entryId", entry}, {"action", action}};
    if (!name.is_null()) d["newName"] = name;
    return d;
  };
  // Refusals leave the plan stored.
  const std::pair<Json, std::string> refused[] = {
      {Json::array({decide(folder, "overwrite")}),
       "EEXIST: A directory or special file cannot be replaced by an upload"},
      {Json::array({decide(renamed, "rename", "a/b")}), "EINVAL: Target file name must not contain a path separator"},
      {Json::array({decide("entry-9-9", "skip")}), "EINVAL: Decision for unknown entry entry-9-9"},
  };
  for (const auto& [decisions, text] : refused) {
    auto e = fails("transfer_execute_send", {{"planId", plan_id}, {"decisions", decisions}});
    EXPECT_EQ(coded_of(e), text) << decisions;
  }
  // A malformed decision never reaches the body.
  auto malformed =
      fails("transfer_execute_send",
            {{"planId", plan_id}, {"decisions", Json::array({{{"entryId", free_one}, {"action", "move"}}})}});
  EXPECT_NE(message_of(malformed).find("unknown variant `move`"), std::string::npos) << malformed;

  // A later decision for an entry replaces an earlier one; a blank new name takes the suggestion.
  auto batch = ok("transfer_execute_send",
                  {{"planId", plan_id},
                   {"decisions", Json::array({decide(skipped, "overwrite"), decide(skipped, "skip"),
                                              decide(over, "overwrite"), decide(via_link, "overwrite"),
                                              decide(folder, "skip"), decide(renamed, "rename", "  ")})}});
  ASSERT_EQ(batch["jobIds"].size(), 4u) << batch.dump();
  auto done = batch_done(batch["batchId"]);
  EXPECT_EQ(done, Json({{"type", "batchDone"},
                        {"batchId", batch["batchId"]},
                        {"succeeded", 4},
                        {"failed", 0},
                        {"cancelled", 0},
                        {"skipped", 3}}));
  EXPECT_EQ(read(dir + "/free.txt"), "free");
  EXPECT_EQ(read(dir + "/kept.txt"), "kept old");
  EXPECT_EQ(read(dir + "/skipped.txt"), "skipped old");
  EXPECT_EQ(read(dir + "/over.txt"), "over new");
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
  EXPECT_EQ(read(dir + "/link.txt"), "link new");
  EXPECT_EQ(read(dir + "/pointee.txt"), "pointee");
  EXPECT_TRUE(fs::is_directory(dir + "/folder"));
  EXPECT_EQ(read(dir + "/renamed.txt"), "renamed old");
  EXPECT_EQ(read(dir + "/renamed (1).txt"), "renamed new");
  EXPECT_TRUE(leftovers(dir).empty());

  // Each sent entry is ready again with its delivery.
  auto entry = snapshot_entry(renamed);
  EXPECT_EQ(entry["status"], "ready");
  ASSERT_EQ(entry["deliveries"].size(), 1u);
  EXPECT_EQ(entry["deliveries"][0]["connectionId"], host(1));
  EXPECT_EQ(entry["deliveries"][0]["targetDir"], dir);
  EXPECT_EQ(entry["deliveries"][0]["targetPath"], dir + "/renamed (1).txt");
  EXPECT_EQ(entry["deliveries"][0]["name"], "renamed (1).txt");
  EXPECT_TRUE(snapshot_entry(kept)["deliveries"].empty());
  for (const auto& id : batch["jobIds"]) {
    auto s = story_of(events_->events(), id);
    EXPECT_EQ(s.states, (std::vector<std::string>{"queued", "running", "done"})) << id;
    EXPECT_EQ(s.last["kind"], "send");
    EXPECT_EQ(s.last["batchId"], batch["batchId"]);
  }

  // Executed once only.
  auto again = fails("transfer_execute_send", {{"planId", plan_id}, {"decisions", Json::array()}});
  EXPECT_EQ(message_of(again), "Send plan not found or already executed");

  // Everything taken: nothing is sent, and batchDone comes at once.
  auto all_taken = plan(1, dir, {free_one, kept});
  auto none = ok("transfer_execute_send", {{"planId", all_taken["planId"]}, {"decisions", Json::array()}});
  EXPECT_TRUE(none["jobIds"].empty());
  EXPECT_EQ(batch_done(none["batchId"])["skipped"], 2);

  // A cached copy that shrank since the plan.
  auto later = plan(1, dir, {free_one});
  fs::resize_file(object_dir(free_one) / "free.txt", 2);
  auto shrunk = fails("transfer_execute_send",
                      {{"planId", later["planId"]}, {"decisions", Json::array({decide(free_one, "overwrite")})}});
  EXPECT_EQ(message_of(shrunk), "Cached copy for " + free_one + " is missing or changed");
}

// A link planted at the send's temporary name in a shared folder is stepped over: the file it
// points at is untouched and the target gets the entry.
TEST_F(SendTest, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const auto entry = cached("planted.txt", "sent");
  const auto dir = remote_dir("shared");
  put("victim", "keep me");
  support::chown_to_test_user(at("victim"));
  auto p = plan(0, dir, {entry});
  // The host waits while the link goes in at the name the job will use.
  freeze(0);
  auto batch = ok("transfer_execute_send", {{"planId", p["planId"]}, {"decisions", Json::array()}});
  ASSERT_EQ(batch["jobIds"].size(), 1u);
  const std::string planted = dir + "/.otl-part-" + batch["jobIds"][0].get<std::string>();
  fs::create_symlink(at("victim"), planted);
  thaw_all();
  EXPECT_EQ(batch_done(batch["batchId"])["succeeded"], 1);
  EXPECT_EQ(read(dir + "/planted.txt"), "sent");
  EXPECT_EQ(read(at("victim")), "keep me");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{fs::path(planted).filename().string()});
}

// What happens at the target or the cached copy while the upload runs ends the job, and no
// temporary file stays behind.
TEST_F(SendTest, ChangesDuringTheUploadEndTheJob) {
  const std::string content(300 * 1024, 'c');
  const auto appears = cached("appears.bin", content);
  const auto grows = cached("grows.bin", content);
  const auto dir = remote_dir("during");

  struct Case {
    std::string entry;
    std::function<void()> at_first_progress;
    std::string code;
    std::string message;
  };
  const auto cached_copy = object_dir(grows) / "grows.bin";
  const Case cases[] = {
      {appears, [&] { put("during/appears.bin", "someone else's"); }, "ECONFLICT",
       dir + "/appears.bin appeared during upload"},
      {grows, [&] { std::ofstream(cached_copy, std::ios::app) << "more"; }, "ESIZE",
       "Sent " + std::to_string(content.size() + 4) + " bytes but the cached copy was expected to be " +
           std::to_string(content.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> acted{false};
    set_hook([&](const Json& e) {
      if (e["type"] == "jobProgress" && e["job"]["entryId"] == c.entry && !acted.exchange(true)) c.at_first_progress();
    });
    auto p = plan(0, dir, {c.entry});
    auto batch = ok("transfer_execute_send", {{"planId", p["planId"]}, {"decisions", Json::array()}});
    ASSERT_EQ(batch["jobIds"].size(), 1u);
    EXPECT_EQ(batch_done(batch["batchId"])["failed"], 1);
    set_hook(nullptr);
    auto s = story_of(events_->events(), batch["jobIds"][0]);
    EXPECT_EQ(s.last["state"], "failed");
    EXPECT_EQ(s.last["error"], Json({{"code", c.code}, {"message", c.message}})) << s.last;
    // The entry is ready again, carrying the error.
    auto entry = snapshot_entry(c.entry);
    EXPECT_EQ(entry["status"], "ready");
    EXPECT_EQ(entry["error"]["code"], c.code);
    EXPECT_TRUE(leftovers(dir).empty()) << c.code;
  }
  EXPECT_EQ(read(dir + "/appears.bin"), "someone else's");
  EXPECT_FALSE(fs::exists(dir + "/grows.bin"));
}

// Cancelling a job twice, then the rest of its batch: one running on a frozen host and two
// waiting for its lane. The batch's tasks may take the lane in any order; the first to send
// holds it.
TEST_F(SendTest, CancelJobsAndBatches) {
  const std::string big(8 << 20, 'b');
  std::vector<std::string> entries;
  for (const auto& name : {"first.bin", "second.bin", "third.bin", "fourth.bin"}) entries.push_back(cached(name, big));
  const auto dir = remote_dir("cancel");
  set_hook([this](const Json& e) {
    if (e["type"] == "jobProgress" && e["job"]["kind"] == "send") freeze(1);
  });
  auto p = plan(1, dir, entries);
  auto batch = ok("transfer_execute_send", {{"planId", p["planId"]}, {"decisions", Json::array()}});
  ASSERT_EQ(batch["jobIds"].size(), 4u);
  ASSERT_TRUE(wait_frozen(1));
  std::string running, first, last;
  for (const auto& id : batch["jobIds"]) {
    auto s = story_of(events_->events(), id);
    if (s.states.back() == "running") {
      running = id;
      first = s.last["entryId"];
    } else {
      last = id;
    }
  }
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(snapshot_entry(first)["status"], "sending");

  EXPECT_EQ(ok("transfer_cancel_job", {{"jobId", last}}), true);
  EXPECT_EQ(ok("transfer_cancel_job", {{"jobId", last}}), false);
  EXPECT_EQ(ok("transfer_cancel_job", {{"jobId", "job-1-1"}}), false);
  EXPECT_EQ(ok("transfer_cancel_batch", {{"batchId", batch["batchId"]}}), 3);
  // Announced at once, while the running job's task is still held by the frozen host.
  auto done = batch_done(batch["batchId"]);
  EXPECT_EQ(done["cancelled"], 4);
  EXPECT_EQ(done["succeeded"], 0);
  EXPECT_EQ(ok("transfer_cancel_batch", {{"batchId", batch["batchId"]}}), 0);
  EXPECT_EQ(snapshot_entry(first)["status"], "ready");
  EXPECT_EQ(snapshot_entry(first)["error"], Json({{"code", "cancelled"}, {"message", "Transfer cancelled"}}));

  thaw_all();
  wait_idle();
  auto events = events_->events();
  for (const auto& id : batch["jobIds"]) {
    auto s = story_of(events, id);
    EXPECT_EQ(std::count_if(s.states.begin(), s.states.end(), is_final), 1) << id;
    EXPECT_EQ(s.states.back(), "cancelled") << id;
  }
  EXPECT_EQ(count_events([&](const Json& e) { return e["type"] == "batchDone" && e["batchId"] == batch["batchId"]; }),
            1u);
  // The running job removed its upload once the host let it go; the waiting ones never began.
  EXPECT_TRUE(leftovers(dir).empty());
  for (const auto& name : {"first.bin", "second.bin", "third.bin", "fourth.bin"})
    EXPECT_FALSE(fs::exists(dir + "/" + name));
}

// A retry fetches a failed entry again once its source is back, and only once.
TEST_F(SendTest, RetryChecksTheEntryAndItsSource) {
  // Readable to root only: the host's stat passes, the test user's open is refused.
  put("src/locked.bin", "locked content");
  ::chmod(at("src/locked.bin").c_str(), 0600);
  ::chown(at("src/locked.bin").c_str(), 0, 0);
  auto added = add_remote(0, {at("src/locked.bin")});
  ASSERT_EQ(added["added"].size(), 1u) << added.dump();
  const std::string entry = added["added"][0]["id"];
  ASSERT_TRUE(wait_state(job_of(entry), "failed"));
  EXPECT_EQ(snapshot_entry(entry)["status"], "error");
  const auto ready = cached("ready.txt", "ready");

  struct Case {
    std::function<void()> before;
    std::string entry;
    std::string text;
  };
  const Case cases[] = {
      {[] {}, "entry-1-1", "ENOENT: Transfer entry not found"},
      {[] {}, ready, "EINVAL: Entry is already ready"},
      {[&] { fs::rename(at("src/locked.bin"), at("src/moved.bin")); }, entry, "ENOENT: Remote source no longer exists"},
      {[&] { fs::create_directory(at("src/locked.bin")); }, entry, "EINVAL: Remote source is no longer a file"},
      {[&] {
         fs::remove(at("src/locked.bin"));
         fs::create_symlink("moved.bin", at("src/locked.bin"));
       },
       entry, "EINVAL: Remote source is no longer a file"},
  };
  for (const auto& c : cases) {
    c.before();
    auto e = fails("transfer_retry_fetch", {{"entryId", c.entry}});
    EXPECT_EQ(coded_of(e), c.text);
  }
  EXPECT_EQ(snapshot_entry(entry)["status"], "error") << "a refused retry changes nothing";

  // A local source is checked by its own rules. The entry is put in error by hand: a local
  // fetch cannot be made to fail half-way here.
  const auto local_path = local_ / "local.txt";
  const auto local = cached("local.txt", "local");
  auto set_error = [&](const std::string& id) {
    auto state = station()->lock_state();
    state->find_entry(id)->status = EntryStatus::error;
  };
  set_error(local);
  fs::remove(local_path);
  auto gone = fails("transfer_retry_fetch", {{"entryId", local}});
  EXPECT_EQ(code_of(gone), "ENOENT") << gone;
  EXPECT_NE(message_of(gone).find(local_path.string()), std::string::npos) << gone;
  fs::create_symlink(local_ / "elsewhere.txt", local_path);
  std::ofstream(local_ / "elsewhere.txt") << "elsewhere";
  auto linked = fails("transfer_retry_fetch", {{"entryId", local}});
  EXPECT_EQ(coded_of(linked),
            "EINVAL: " + local_path.string() + " is a symbolic link or reparse point");
  fs::remove(local_path);
  std::ofstream(local_path) << "local again";
  auto local_job = ok("transfer_retry_fetch", {{"entryId", local}});
  ASSERT_TRUE(wait_state(local_job["id"], "done"));
  EXPECT_EQ(read(object_dir(local) / "local.txt"), "local again");

  // A staged entry is never fetched again.
  {
    auto state = station()->lock_state();
    TransferEntry staged;
    staged.id = "entry-2-2";
    staged.name = "staged.txt";
    staged.source_kind = SourceKind::local_staged;
    staged.status = EntryStatus::error;
    state->entries.push_back(staged);
  }
  auto staged = fails("transfer_retry_fetch", {{"entryId", "entry-2-2"}});
  EXPECT_EQ(message_of(staged), "A staged local entry cannot be fetched again");

  // The source is back and readable: two retries fired together schedule one fetch.
  fs::remove(at("src/locked.bin"));
  fs::rename(at("src/moved.bin"), at("src/locked.bin"));
  support::chown_to_test_user(at("src/locked.bin"));
  const auto before = count_events([&](const Json& e) {
    return e["type"] == "jobState" && e["job"]["entryId"] == entry && e["job"]["state"] == "queued";
  });
  auto one = start("transfer_retry_fetch", {{"entryId", entry}});
  auto two = start("transfer_retry_fetch", {{"entryId", entry}});
  auto a = one->wait(), b = two->wait();
  ASSERT_NE(a.resolved, b.resolved) << a.value << " " << b.value;
  const auto& job = a.resolved ? a.value : b.value;
  const auto& refusal = a.resolved ? b.value : a.value;
  // Refused by the active-job test, or, when the first fetch already ended, as ready.
  const auto refused_with = coded_of(refusal);
  EXPECT_TRUE(refused_with == "EBUSY: Entry already has an active transfer" ||
              refused_with == "EINVAL: Entry is already ready")
      << refused_with;
  EXPECT_EQ(job["kind"], "fetch");
  EXPECT_EQ(job["state"], "queued");
  ASSERT_TRUE(wait_state(job["id"], "done"));
  EXPECT_EQ(count_events([&](const Json& e) {
              return e["type"] == "jobState" && e["job"]["entryId"] == entry && e["job"]["state"] == "queued";
            }),
            before + 1);
  // entryUpdated (fetching, no error) comes before the new job's queued jobState.
  auto events = events_->events();
  const auto queued_at = position_of(events, job["id"], "queued");
  bool fetching_first = false;
  for (std::size_t i = 0; i < queued_at; ++i) {
    const auto& e = events[i];
    if (e["type"] == "entryUpdated" && e["entry"]["id"] == entry && e["entry"]["status"] == "fetching" &&
        e["entry"]["error"].is_null()) {
      fetching_first = true;
    }
  }
  EXPECT_TRUE(fetching_first);
  EXPECT_EQ(snapshot_entry(entry)["status"], "ready");
  EXPECT_EQ(read(object_dir(entry) / "locked.bin"), "locked content");
  {
    auto state = station()->lock_state();
    std::erase_if(state->entries, [](const TransferEntry& e) { return e.id == "entry-2-2"; });
  }
}

// Removing entries: refused while a job works on one, fine when its files went away by hand,
// and an entry's ended jobs go with it.
TEST_F(SendTest, RemoveEntries) {
  const auto busy = cached("busy.bin", std::string(8 << 20, 'x'));
  const auto by_hand = cached("by-hand.txt", "gone");
  const auto dir = remote_dir("remove");
  const auto batch = frozen_send(1, dir, busy).batch;
  ASSERT_TRUE(wait_frozen(1));
  auto refused = fails("transfer_remove_entry", {{"entryId", busy}});
  EXPECT_EQ(coded_of(refused), "EBUSY: Entry has an active transfer");
  EXPECT_EQ(ok("transfer_cancel_job", {{"jobId", batch["jobIds"][0]}}), true);
  thaw_all();
  wait_idle();

  fs::remove_all(object_dir(by_hand));
  for (const auto& id : {busy, by_hand}) {
    EXPECT_EQ(ok("transfer_remove_entry", {{"entryId", id}}), true) << id;
    EXPECT_FALSE(fs::exists(object_dir(id)));
    EXPECT_EQ(count_events([&](const Json& e) { return e["type"] == "entryRemoved" && e["entryId"] == id; }), 1u);
  }
  auto snap = ok("transfer_snapshot");
  EXPECT_TRUE(snap["entries"].empty());
  for (const auto& job : snap["jobs"]) EXPECT_NE(job["entryId"], busy) << "the cancelled send went with its entry";
  auto index = Json::parse(read(active_dir() / ".otl-transfer" / "index.json"));
  EXPECT_TRUE(index["entries"].empty());
  auto twice = fails("transfer_remove_entry", {{"entryId", by_hand}});
  EXPECT_EQ(coded_of(twice), "ENOENT: Transfer entry not found");
  EXPECT_TRUE(leftovers(dir).empty());
}

// Clearing: refused without confirmation while a send runs; with it the send is cancelled, but
// its task is held by a frozen host past the deadline, so the clear gives up and changes
// nothing; a second clear meanwhile is refused. Once the host is back, the clear empties all.
TEST_F(SendTest, ClearWaitsForJobTasksAndGivesUpInTime) {
  const auto busy = cached("busy.bin", std::string(8 << 20, 'y'));
  const auto idle = cached("idle.txt", "idle");
  const auto dir = remote_dir("clear");
  const auto sent = frozen_send(1, dir, busy);
  const auto& p = sent.plan;
  const auto& batch = sent.batch;
  ASSERT_TRUE(wait_frozen(1));

  auto unconfirmed = fails("transfer_clear", {{"cancelRunning", false}});
  EXPECT_EQ(coded_of(unconfirmed),
            "EBUSY: Active transfers or staging uploads are still running; confirm cancellation to clear");
  EXPECT_EQ(story_of(events_->events(), batch["jobIds"][0]).states.back(), "running");

  auto first = start("transfer_clear", {{"cancelRunning", true}});
  ASSERT_TRUE(wait_state(batch["jobIds"][0], "cancelled"));
  auto second = fails("transfer_clear", {{"cancelRunning", true}});
  EXPECT_EQ(coded_of(second), "EBUSY: Transfer station is already being cleared");
  auto gave_up = first->wait();
  EXPECT_FALSE(gave_up.resolved);
  EXPECT_EQ(coded_of(gave_up.value),
            "EBUSY: Transfers did not stop in time; the cache was not cleared");
  EXPECT_EQ(story_of(events_->events(), batch["jobIds"][0]).last["error"],
            Json({{"code", "cancelled"}, {"message", "Transfer cancelled by clear"}}));
  EXPECT_EQ(ok("transfer_snapshot")["entries"].size(), 2u);
  EXPECT_EQ(read(object_dir(idle) / "idle.txt"), "idle");
  EXPECT_TRUE(fs::exists(object_dir(busy) / "busy.bin"));
  EXPECT_EQ(count_events([](const Json& e) { return e["type"] == "cleared"; }), 0u);

  thaw_all();
  wait_idle();
  // Only ended jobs are left: no confirmation is needed.
  EXPECT_EQ(ok("transfer_clear", {{"cancelRunning", false}}), 2);
  auto snap = ok("transfer_snapshot");
  EXPECT_TRUE(snap["entries"].empty());
  EXPECT_TRUE(snap["jobs"].empty());
  EXPECT_TRUE(fs::is_empty(active_dir() / ".otl-transfer" / "objects"));
  auto index = Json::parse(read(active_dir() / ".otl-transfer" / "index.json"));
  EXPECT_EQ(index, Json({{"version", 1}, {"entries", Json::array()}}));
  EXPECT_EQ(count_events([](const Json& e) { return e == Json({{"type", "cleared"}, {"entries", 2}}); }), 1u);
  EXPECT_TRUE(leftovers(dir).empty());
  // An empty, idle station clears to 0.
  EXPECT_EQ(ok("transfer_clear", {{"cancelRunning", false}}), 0);

  // Confirmed while a send runs: the send ends cancelled by the clear, its task lets go once the
  // host is back, and the station is emptied.
  const auto again = cached("again.bin", std::string(8 << 20, 'z'));
  auto second_batch = frozen_send(1, dir, again).batch;
  ASSERT_TRUE(wait_frozen(1));
  set_hook([this](const Json& e) {
    if (e["type"] == "jobState" && e["job"]["state"] == "cancelled") thaw_all();
  });
  EXPECT_EQ(ok("transfer_clear", {{"cancelRunning", true}}), 1);
  auto story = story_of(events_->events(), second_batch["jobIds"][0]);
  EXPECT_EQ(story.last["error"], Json({{"code", "cancelled"}, {"message", "Transfer cancelled by clear"}}));
  {
    // The job ended before the station was emptied.
    auto events = events_->events();
    const auto ended = final_position(events, second_batch["jobIds"][0]);
    ASSERT_NE(ended, std::string::npos);
    const auto cleared = std::find(events.begin(), events.end(), Json({{"type", "cleared"}, {"entries", 1}}));
    ASSERT_NE(cleared, events.end());
    EXPECT_LT(ended, static_cast<std::size_t>(cleared - events.begin()));
  }
  EXPECT_TRUE(ok("transfer_snapshot")["entries"].empty());
  EXPECT_TRUE(fs::is_empty(active_dir() / ".otl-transfer" / "objects"));
  EXPECT_TRUE(leftovers(dir).empty());
  // A plan made before the clear is gone with it.
  auto stale = fails("transfer_execute_send", {{"planId", p["planId"]}, {"decisions", Json::array()}});
  EXPECT_EQ(message_of(stale), "Send plan not found or already executed");
}

// A host whose SFTP server acts right after the send moved the old file to its backup (see
// sftp_relay.cpp), so the replace fails at its most delicate step.
class SendReplaceTest : public SendTest {
 protected:
  static void SetUpTestSuite() {
    SendTest::SetUpTestSuite();
    control_ = new support::TempDir("otl-station-relay-");
    fs::permissions(control_->path(), fs::perms(0755));
    support::SshdOptions options;
    options.extra_config.push_back("ForceCommand " + std::string(OTL_SFTP_RELAY) + " " +
                                   (control_->path() / "action").string());
    relay_ = new support::Sshd(options);
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
    delete control_;
    control_ = nullptr;
    SendTest::TearDownTestSuite();
  }
  void TearDown() override {
    if (!relay_id_.empty()) (void)call("ssh_disconnect", {{"connectionId", relay_id_}});
    SendTest::TearDown();
  }
  const std::string& relay_host() {
    if (relay_id_.empty()) {
      relay_id_ = driver_.connect(*relay_);
    }
    return relay_id_;
  }
  static void set_action(const std::string& word) {
    std::ofstream(control_->path() / "action") << word << "\n";
    fs::permissions(control_->path() / "action", fs::perms(0644));
  }

  static inline support::Sshd* relay_ = nullptr;
  static inline support::TempDir* control_ = nullptr;
  std::string relay_id_;
};

TEST_F(SendReplaceTest, AFailedReplaceRollsBackOrKeepsTheBackup) {
  const auto rolled = cached("rolled.txt", "rolled new");
  const auto kept = cached("kept.txt", "kept new");
  const auto dir = remote_dir("replace");
  put("replace/rolled.txt", "rolled old");
  put("replace/kept.txt", "kept old");

  auto send = [&](const std::string& entry, const std::string& action) {
    set_action(action);
    auto p = ok("transfer_plan_send", {{"connectionId", relay_host()}, {"targetDir", dir}, {"entryIds", {entry}}});
    auto batch =
        ok("transfer_execute_send",
           {{"planId", p["planId"]}, {"decisions", Json::array({{{"entryId", entry}, {"action", "overwrite"}}})}});
    EXPECT_EQ(batch_done(batch["batchId"])["failed"], 1);
    const std::string job = batch["jobIds"][0];
    return std::make_pair(job, story_of(events_->events(), job).last["error"]);
  };

  // The upload vanished before the replace: the rollback puts the old file back.
  auto [rolled_job, rolled_error] = send(rolled, "unlink");
  EXPECT_EQ(rolled_error, Json({{"code", "ENOENT"}, {"message", dir + "/rolled.txt: not found (replace)"}}));
  EXPECT_EQ(read(dir + "/rolled.txt"), "rolled old");
  EXPECT_TRUE(leftovers(dir).empty());

  // A directory took the name: neither the upload nor the old file can go there; the old file
  // stays as the backup, and the error names it.
  auto [kept_job, kept_error] = send(kept, "mkdir");
  const std::string backup = dir + "/.otl-bak-" + kept_job;
  const std::string message = kept_error.value("message", "");
  EXPECT_EQ(kept_error.value("code", ""), "EIO") << kept_error;
  EXPECT_TRUE(message.starts_with("Replace failed for " + dir + "/kept.txt: ")) << message;
  EXPECT_NE(message.find("; rollback failed: "), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("; original retained at " + backup)) << message;
  EXPECT_TRUE(fs::is_directory(dir + "/kept.txt"));
  EXPECT_EQ(read(backup), "kept old");
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{".otl-bak-" + kept_job}) << "the upload file is gone";
  EXPECT_EQ(snapshot_entry(kept)["status"], "ready");
}

}  // namespace
}  // namespace otl::transfer::testing
