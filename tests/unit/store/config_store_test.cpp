/*
 * Checks the configuration store from its text form up to shared access. The first tests parse
 * JSON documents and write them back, comparing messages and bytes. The later ones start from a
 * slot whose store matches a file on disk, change that file from a child process or through the
 * store, and acquire the store again to see what it noticed. Settings and the list of active
 * sessions are tested on that same slot, including updates from several threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "otl/core/fs.hpp"
#include "otl/store/config_store.hpp"

using namespace otl;
using namespace otl::store;
namespace fs = std::filesystem;

namespace {

// Owns a directory for the length of one scope and removes it with its content, also when a failed
// assertion returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/otl-store-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  ReadFileError e;
  // A file that cannot be read yields a marker text, so a comparison fails with a readable
  // difference.
  return read_file(p, &e).value_or("<missing>");
}

// Changes the file from another process, as the daemon would.
void in_other_process(const std::function<void()>& body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    // The child must end here, or it would return and run the remaining tests a second time. _exit
    // also skips exit handlers and the flushing of buffers copied from the parent.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void write_raw(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Holds no optional field, which the test of default values relies on.
const char* kProfile = R"({"id":"conn-1-1","name":"n","host":"h","port":22,"username":"u","authType":"password"})";

}  // namespace

// Records may be written as objects or as arrays in field order. An array profile may stop after
// its six required fields, so five elements are too few and seventeen exceed the sixteen known
// ones. A repeated field is an error in a profile, but in settings the last one wins.
TEST(StoreReader, Cases) {
  auto doc = [](std::string profile) { return R"({"connections":[)" + profile + R"(],"settings":{}})"; };
  struct Case {
    std::string text;
    std::string expect;  // "ok" or the start of the message
  } cases[] = {
      {R"({"connections":[],"settings":{}})", "ok"},
      {R"([[],{}])", "ok"},
      {doc(kProfile), "ok"},
      {doc(R"(["conn-1","n","h",22,"u","key"])"), "ok"},
      {doc(R"({"id":"c","name":"n","port":22,"username":"u","authType":"password"})"), "missing field `host`"},
      {R"({"connections":[]})", "missing field `settings`"},
      {R"([[]])", "invalid length 1, expected struct StoreData with 2 elements"},
      {doc(R"(["c","n","h",22,"u"])"), "invalid length 5, expected struct ConnectionProfile with 16 elements"},
      {doc(R"(["c","n","h",22,"u","p","","","tofu","",[],true,[],false,false,false,1])"),
       "invalid length 17, expected struct ConnectionProfile with 16 elements"},
      {doc(R"({"id":"c","id":"d","name":"n","host":"h","port":22,"username":"u","authType":"p"})"),
       "duplicate field `id`"},
      {doc(R"({"id":"c","name":"n","host":"h","port":70000,"username":"u","authType":"p"})"),
       "invalid value: integer out of range, expected u16"},
      {doc(R"({"id":"c","name":"n","host":"h","port":-1,"username":"u","authType":"p"})"), "invalid value"},
      {doc(R"({"id":"c","name":"n","host":"h","port":"22","username":"u","authType":"p"})"), "invalid type: string"},
      {doc(R"({"id":"c","name":"n","host":"h","port":22,"username":"u","authType":"p","privateKeyPath":null})"),
       "invalid type: null, expected a string"},
      {doc(R"({"id":"c","name":"n","host":"h","port":22,"username":"u","authType":"p","jump":[{"host":"j","port":22,"username":"u"}]})"),
       "missing field `authType`"},
      {doc(R"({"id":"c","name":"n","host":"h","port":22,"username":"u","authType":"p","forwards":[["f","local","127.0.0.1",80,"d",80,"g","x"]]})"),
       "invalid length 8, expected struct ForwardDefinition with 7 elements"},
      {R"({"connections":[],"settings":{}} trailing)", "trailing characters"},
      {"{\"connections\":[],\"settings\":{}} \n\r\t", "ok"},
      {R"({"connections":[],"settings":{"theme":"a","theme":"b"}})", "ok"},  // settings keep the last
      {R"({"connections":[],"settings":[]})", "invalid type: sequence, expected a map"},
      {"\"just text\"", "invalid type: string, expected struct StoreData"},
  };
  for (const auto& c : cases) {
    auto r = parse_store_data(c.text);
    std::string got = r.ok() ? "ok" : r.error();
    // Only the start of the message is compared, so a row can give as much of it as matters and
    // leave out any detail that follows.
    EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.text << "\n -> " << got;
  }
}

TEST(StoreReader, DefaultsAndDroppedKeys) {
  // The theme is given twice and an unknown key once, to show that settings are kept more loosely
  // than profile fields.
  auto r = parse_store_data(std::string(R"({"connections":[)") + kProfile + R"(],"settings":{"theme":"x","theme":"y","zz":1}})");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& p = r->connections.at(0);
  EXPECT_TRUE(p.restore_forwards);
  EXPECT_EQ(p.host_key_policy, "tofu");
  EXPECT_TRUE(p.jump.empty());
  EXPECT_TRUE(p.forwards.empty());
  EXPECT_FALSE(p.has_password);
  EXPECT_EQ(r->settings["theme"], "y");
  EXPECT_EQ(r->settings["zz"], 1);  // unknown settings stay in the document
}

TEST(ConfigFile, PrettyLayoutMatchesFixtureByteForByte) {
  auto fixture = slurp(fs::path(OTL_FIXTURES) / "store" / "config-pretty.json");
  auto parsed = parse_store_data(fixture);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  TempDir dir;
  auto store = make_config_store(dir.path / "config.json", dir.path / "secrets", {}, std::nullopt);
  {
    auto m = store->lock_config_mutation();
    ASSERT_TRUE(write_config_file(*store, *parsed).ok());
  }
  // Parsing and writing must give back the same bytes, so key order, indentation and the end of
  // the file are all part of the format.
  EXPECT_EQ(slurp(dir.path / "config.json"), fixture);
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "config.json").c_str(), &st), 0);
  // The mask removes the file type bits. The file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "config.json.tmp"));
}

TEST(ConfigFile, EmptyDocumentAndUnknownRecordKeys) {
  TempDir dir;
  auto store = make_config_store(dir.path / "config.json", dir.path / "secrets", {}, std::nullopt);
  auto parsed = parse_store_data(std::string(R"({"connections":[{"id":"c","name":"n","host":"h","port":1,"username":"u","authType":"agent","color":"red"}],"settings":{}})"));
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(write_config_file(*store, StoreData{}).ok());
  // Both top-level keys are written even when empty, and there is no newline at the end.
  EXPECT_EQ(slurp(dir.path / "config.json"), "{\n  \"connections\": [],\n  \"settings\": {}\n}");
  ASSERT_TRUE(write_config_file(*store, *parsed).ok());
  // Unlike an unknown setting, an unknown key inside a profile does not survive a round trip.
  EXPECT_EQ(slurp(dir.path / "config.json").find("color"), std::string::npos);
}

class StoreAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.path / "config.json";
    write_raw(path, std::string(R"({"connections":[)") + kProfile + R"(],"settings":{}})");
    // Fingerprint and document both come from the file just written, so the store starts in step
    // with the disk and a later difference means that someone else changed the file.
    auto fp = fingerprint_config_file(path);
    auto doc = parse_store_data(slurp(path));
    auto g = slot.lock();
    **g = make_config_store(path, dir.path / "secrets", *doc, *fp);
  }
  std::vector<std::string> ids() {
    auto store = acquire_config_store(slot);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
    std::vector<std::string> out;
    // The expectation above does not stop the function, so this return keeps a failed result from
    // being dereferenced.
    if (!store) return out;
    for (const auto& p : *list_connection_profiles(**store)) out.push_back(p.id);
    return out;
  }
  // Declared before the slot and so destroyed after it, which keeps the directory in place while
  // the store still exists.
  TempDir dir;
  fs::path path;
  ConfigStoreSlot slot;
};

TEST_F(StoreAccess, NoticesRewriteDeleteAndCorruptionByAnotherProcess) {
  EXPECT_EQ(ids(), std::vector<std::string>{"conn-1-1"});

  in_other_process([&] {
    write_raw(path, R"({"connections":[{"id":"conn-2-1","name":"n","host":"h","port":22,"username":"u","authType":"key"}],"settings":{}})");
  });
  EXPECT_EQ(ids(), std::vector<std::string>{"conn-2-1"});

  in_other_process([&] { write_raw(path, "{ broken"); });
  for (int i = 0; i < 2; ++i) {  // every access fails while the file is corrupt
    auto store = acquire_config_store(slot);
    ASSERT_FALSE(store.ok());
    // The message names the path and then gives the parser's own text, which is left open here.
    EXPECT_EQ(store.error().rfind("Could not parse configuration " + path.string() + ": ", 0), 0u) << store.error();
  }
  EXPECT_EQ(slurp(path), "{ broken");  // never overwritten
  {
    // The last good document is kept in memory.
    auto guard = slot.lock();
    auto store = **guard;
    auto data = store->lock_config_data();
    EXPECT_EQ((*data)->connections.at(0).id, "conn-2-1");
  }

  in_other_process([&] { fs::remove(path); });
  // A deleted file counts as an empty configuration, not as an error, in contrast to a corrupt
  // one.
  EXPECT_TRUE(ids().empty());

  auto store = acquire_config_store(slot);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(write_setting(**store, "theme", "nebula").ok());  // the next write recreates the file
  EXPECT_NE(slurp(path).find("nebula"), std::string::npos);
  // Reading through the slot acquires the store again, which shows that the recreated file is
  // accepted.
  auto again = get_setting(slot, "theme", nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "nebula");
}

TEST_F(StoreAccess, Settings) {
  // Folds an error into the returned value, so one comparison covers both outcomes.
  auto value = [&](const char* key, json::Json fallback) {
    auto r = settings_get_command(slot, key, fallback);
    return r.ok() ? *r : json::Json("error: " + r.error());
  };
  EXPECT_EQ(value("theme", "dark"), "dark");
  auto store = *acquire_config_store(slot);
  ASSERT_TRUE(write_setting(*store, "theme", "phosphor").ok());
  EXPECT_EQ(value("theme", "dark"), "phosphor");
  ASSERT_TRUE(write_setting(*store, "language", nullptr).ok());
  EXPECT_EQ(value("language", "en"), nullptr);  // a stored null is a value
  // The name is checked on reading as well, so the fallback is not returned for a setting that is
  // not allowed.
  EXPECT_EQ(value("ui.theme", nullptr), "error: Setting is not allowed: ui.theme");
  auto refused = write_setting(*store, "Theme", "x");
  ASSERT_FALSE(refused.ok());
  // Setting names are case-sensitive: theme is accepted above, Theme is not.
  EXPECT_EQ(refused.error(), "Setting is not allowed: Theme");
}

TEST_F(StoreAccess, ActiveSessionsKeepTheirStringsWhenDamaged) {
  auto store = *acquire_config_store(slot);
  ASSERT_TRUE(write_setting(*store, "activeSessions", json::Json::parse(R"(["conn-a", 5])")).ok());
  // The 5 is passed over and the string beside it is kept, so one bad element does not cost the
  // whole list.
  EXPECT_EQ(read_active_sessions(*store), std::vector<std::string>{"conn-a"});
  ASSERT_TRUE(remember_active_session(slot, "conn-1-1", true).ok());
  // The new id goes to the end, behind the entries that could be read. It is accepted because
  // conn-1-1 is a saved connection.
  EXPECT_EQ(read_active_sessions(*store), (std::vector<std::string>{"conn-a", "conn-1-1"}));
  ASSERT_TRUE(remember_active_session(slot, "conn-1-1", true).ok());  // no duplicate
  ASSERT_TRUE(remember_active_session(slot, "conn-7", true).ok());    // an ad-hoc id is not remembered
  EXPECT_EQ(read_active_sessions(*store), (std::vector<std::string>{"conn-a", "conn-1-1"}));
  ASSERT_TRUE(remember_active_session(slot, "conn-1-1", false).ok());
  EXPECT_EQ(read_active_sessions(*store), std::vector<std::string>{"conn-a"});
  ASSERT_TRUE(write_setting(*store, "activeSessions", "conn-a").ok());
  // A plain string in place of the array reads as an empty list, even though its text looks like
  // an id.
  EXPECT_TRUE(read_active_sessions(*store).empty());
}

// Sessions remembered and forgotten at the same moment from several threads (connects while
// others are reaped) all land: no update of `activeSessions` is lost to another.
TEST_F(StoreAccess, ConcurrentRemembersAndForgetsAllLand) {
  // All eight ids need a saved profile, since remembering an id without one changes nothing and c4
  // to c7 would then be missing.
  std::string profiles;
  for (int i = 0; i < 8; ++i) {
    if (i) profiles += ",";
    profiles += R"({"id":"c)" + std::to_string(i) + R"(","name":"n","host":"h","port":22,"username":"u","authType":"password"})";
  }
  write_raw(path, R"({"connections":[)" + profiles + R"(],"settings":{}})");
  for (int round = 0; round < 20; ++round) {
    auto store = *acquire_config_store(slot);
    // Each round starts from the same four ids, so every thread has a real change to make: four
    // removals and four additions.
    ASSERT_TRUE(write_setting(*store, "activeSessions", json::Json::parse(R"(["c0","c1","c2","c3"])")).ok());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // The index is captured by value because it moves on while the threads run. The rest is
    // captured by reference and outlives them, since they are joined within the same round.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // c0..c3 are forgotten, c4..c7 remembered.
        if (!remember_active_session(slot, "c" + std::to_string(i), i >= 4).ok()) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto ids = read_active_sessions(*store);
    // The order of the additions depends on scheduling, so only the set of ids is compared.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids, (std::vector<std::string>{"c4", "c5", "c6", "c7"})) << "round " << round;
  }
}

TEST_F(StoreAccess, LookupsAndSlotErrors) {
  auto store = *acquire_config_store(slot);
  EXPECT_TRUE(find_connection_profile(*store, "conn-1-1").ok());
  // Connection ids are matched exactly, including case, and the message repeats the id as given.
  auto missing = find_connection_profile(*store, "CONN-1-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Connection not found: CONN-1-1");
  auto list = connections_list_command(slot);
  ASSERT_TRUE(list.ok());
  // The fields appear in a fixed order beginning with the id, which this prefix pins down.
  EXPECT_EQ(list->rfind(R"([{"id":"conn-1-1","name":"n","host":"h","port":22,)", 0), 0u) << *list;

  // A slot that was never given a store answers with an error, so callers must check the result
  // before using it.
  ConfigStoreSlot empty;
  auto none = acquire_config_store(empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Configuration store is not initialized");
}
