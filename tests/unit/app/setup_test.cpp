/*
 * Starts the application against prepared data directories and checks what start-up creates,
 * repairs, reports or refuses. Each test first writes files or environment overrides, then calls
 * set-up, then inspects the file system, the replies of a few commands or the registered state. A
 * bad data directory or configuration ends start-up with an error, whereas bad transfer settings
 * or an unusable station directory only lead to a fallback. Lifecycle hooks go into the registry
 * before it is moved into the application, which is how tests observe what start-up launches.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_test_support.hpp"
#include "otl/core/fs.hpp"
#include "otl/transfer/station.hpp"

namespace otl {
namespace {

using test::invoke;

// Returns the permission bits together with set-id and sticky bits, so a stray special bit also
// fails the comparison. A path that cannot be read gives 0, which never matches the expected 0700.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Creates missing parents first, so tests can place a file before the application has made its
// data directory. The assertion leaves only this helper, not the calling test.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_FALSE(write_file_atomic(p, text).has_value());
}

// Points the environment override at one directory and the shell's resolver at another. The
// temporary directory is declared first because the override's value is built from its path.
class Setup : public ::testing::Test {
 protected:
  // The shell's resolver points somewhere else, so each test shows which directory won.
  Result<void> run(app::App& app) { return app::setup_app(app, test::shell_for(dir_.path() / "platform-default")); }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  test::TempDir dir_;
  test::ScopedEnv data_dir_{"OTL_DATA_DIR", (dir_.path() / "data").string()};
};

TEST_F(Setup, FirstStartCreatesPrivateDirectoriesAndNoConfig) {
  app::App app;
  auto r = run(app);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(mode_of(data()), 0700);
  EXPECT_EQ(mode_of(data() / "secrets"), 0700);
  EXPECT_FALSE(std::filesystem::exists(data() / "config.json"));
  // The resolver's directory must not appear at all while the override is in force.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "platform-default"));
  ASSERT_NE(app.state(), nullptr);
  EXPECT_EQ(invoke(app, "connections_list").settled.text, "[]");
  EXPECT_EQ(invoke(app, "window_state").settled.text, R"({"mini":false,"pinned":true})");
}

// Permissions that were loosened between runs are tightened at the next start. The test sets them
// with chmod after creating the directories, because modes given at creation would be filtered by
// the umask.
TEST_F(Setup, ExistingDirectoriesAreRestrictedAgain) {
  std::filesystem::create_directories(data() / "secrets");
  ::chmod(data().c_str(), 0755);
  ::chmod((data() / "secrets").c_str(), 0777);
  app::App app;
  ASSERT_TRUE(run(app).ok());
  EXPECT_EQ(mode_of(data()), 0700);
  EXPECT_EQ(mode_of(data() / "secrets"), 0700);
}

TEST_F(Setup, EmptyOverrideFallsBackToThePlatformDirectory) {
  test::ScopedEnv empty("OTL_DATA_DIR", "");
  app::App app;
  ASSERT_TRUE(run(app).ok());
  // Finding the secrets directory here shows that the resolver's path was really prepared, not
  // just chosen.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "platform-default" / "secrets"));
}

TEST_F(Setup, ResolverFailureEndsStartUp) {
  test::ScopedEnv none("OTL_DATA_DIR", std::nullopt);
  ShellContext shell;
  // With the override removed, set-up has to ask the resolver, and its error text must come
  // through unchanged.
  shell.app_data_dir = []() -> Result<std::string> { return err("unknown path"); };
  app::App app;
  auto r = app::setup_app(app, shell);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown path");
  EXPECT_EQ(app.state(), nullptr);
}

TEST_F(Setup, UncreatableDataDirectoryEndsStartUp) {
  // A regular file stands where a parent directory is needed, so creating the directory below it
  // must fail.
  write(dir_.path() / "blocker", "x");
  test::ScopedEnv blocked("OTL_DATA_DIR", (dir_.path() / "blocker" / "data").string());
  app::App app;
  auto r = run(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Could not create data directory: ", 0), 0u) << r.error();
}

// A configuration that cannot be parsed is renamed, not overwritten. Start-up fails, and its error
// names the renamed file so that the user can find the content.
TEST_F(Setup, CorruptConfigIsPreservedAndStopsStartUp) {
  write(data() / "config.json", "{\"connections\": [");
  app::App app;
  auto r = run(app);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(data() / "config.json"));
  std::vector<std::filesystem::path> preserved;
  for (const auto& e : std::filesystem::directory_iterator(data())) {
    auto name = e.path().filename().string();
    if (name.rfind("config.corrupt-", 0) == 0) preserved.push_back(e.path());
  }
  ASSERT_EQ(preserved.size(), 1u);
  auto name = preserved[0].filename().string();
  auto digits = name.substr(std::string("config.corrupt-").size());
  // ".json" has five characters, so a longer rest leaves room for at least one digit. For
  // instance, "123.json" has eight and is cut to "123".
  ASSERT_GT(digits.size(), 5u);
  EXPECT_EQ(digits.substr(digits.size() - 5), ".json");
  digits.resize(digits.size() - 5);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(r.error().rfind("Could not parse configuration: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("; corrupt file preserved at " + preserved[0].string()), std::string::npos) << r.error();
  EXPECT_EQ(*read_file(preserved[0], nullptr), "{\"connections\": [");
  EXPECT_EQ(app.state(), nullptr);

  // The next start begins with an empty document.
  app::App next;
  // This start succeeds because the broken file was moved away by the failed one.
  ASSERT_TRUE(run(next).ok());
}

// Only the JSON value false switches the flag off. The string "false", the number 0 and a missing
// key leave it on.
TEST_F(Setup, FlagSettingsAreOnUnlessStoredAsFalse) {
  struct Case {
    const char* settings;
    bool pinned;
  };
  const Case cases[] = {
      {R"({"miniPinned": false})", false},
      {R"({"miniPinned": "false"})", true},
      {R"({"miniPinned": true})", true},
      {R"({"miniPinned": 0})", true},
      {R"({})", true},
  };
  for (const auto& c : cases) {
    // Each case overwrites the file and builds a new application on the same data directory.
    write(data() / "config.json", std::string(R"({"connections": [], "settings": )") + c.settings + "}");
    app::App app;
    auto r = run(app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(invoke(app, "window_state").settled.text,
              std::string(R"({"mini":false,"pinned":)") + (c.pinned ? "true" : "false") + "}")
        << c.settings;
  }
}

TEST_F(Setup, AgentAutoStartChoosesStartOrAdopt) {
  struct Case {
    const char* settings;
    bool started;
  };
  // The string "no" is not the boolean false, so the agent host is still started.
  const Case cases[] = {{R"({})", true}, {R"({"agentAutoStart": false})", false}, {R"({"agentAutoStart": "no"})", true}};
  for (const auto& c : cases) {
    write(data() / "config.json", std::string(R"({"connections": [], "settings": )") + c.settings + "}");
    app::CommandRegistry registry;
    int started = 0, adopted = 0;
    std::filesystem::path seen;
    registry.lifecycle.start_agent_host = [&](std::shared_ptr<app::AppState> state, const std::filesystem::path& d) {
      EXPECT_NE(state, nullptr);
      ++started;
      seen = d;
    };
    registry.lifecycle.adopt_running_bridge = [&](const std::filesystem::path& d) {
      ++adopted;
      seen = d;
    };
    app::App app(std::move(registry));
    ASSERT_TRUE(run(app).ok());
    // Exactly one of the two hooks must run, and it must have done so by the time set-up returns,
    // since nothing waits here.
    EXPECT_EQ(started, c.started ? 1 : 0) << c.settings;
    EXPECT_EQ(adopted, c.started ? 0 : 1) << c.settings;
    EXPECT_EQ(seen, data());
  }
}

TEST_F(Setup, StartUpTaskRunsInTheBackgroundWithTheState) {
  app::CommandRegistry registry;
  auto ran = std::make_shared<std::promise<bool>>();
  registry.lifecycle.restore_active_sessions = [ran](std::shared_ptr<app::AppState> state) -> asio::awaitable<void> {
    // Taking the store from the task shows that the state it receives is already usable.
    auto store = store::acquire_config_store(state->config_store);
    ran->set_value(store.ok());
    // Thrown after the promise is set, so the test can finish while the failure is left to the
    // runtime to drop.
    throw std::runtime_error("a failed reconnect is dropped");
    // Never reached, but this keyword is what makes the lambda a coroutine. Without it the body
    // would run as a plain function and throw at the call.
    co_return;
  };
  auto future = ran->get_future();
  app::App app(std::move(registry));
  ASSERT_TRUE(run(app).ok());
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

// A copy of the station's fields, so tests can compare them after the locks have been given back.
struct StationView {
  std::filesystem::path active_dir;
  transfer::TransferSettings settings;
  bool fallback = false;
  bool degraded = false;
  std::optional<std::string> init_error;
};

// Locks the slot, then the station's state, and copies the fields before either guard is released.
// It needs a successful set-up, as the state pointer is used unchecked.
StationView station_of(app::App& app) {
  auto slot = app.state()->transfer_station.lock();
  auto state = (**slot)->lock_state();
  return {state->active_dir, state->settings, state->fallback, state->degraded, state->init_error};
}

// Matches from the start of the file name only. The order follows the directory listing, so
// callers should rely on the count and not on positions.
std::vector<std::string> names_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST_F(Setup, FirstStartOpensTheDefaultStationAndWritesItsSettings) {
  app::App app;
  ASSERT_TRUE(run(app).ok());
  auto station = station_of(app);
  EXPECT_EQ(station.active_dir, data() / "transfer-station");
  EXPECT_FALSE(station.fallback);
  EXPECT_FALSE(station.init_error.has_value());
  auto text = read_file(data() / "transfer-settings.json", nullptr);
  ASSERT_TRUE(text.has_value());
  // Comparing parsed documents keeps the test independent of spacing and key order. The quota is
  // 10 * 1024^3 bytes.
  EXPECT_EQ(json::Json::parse(*text),
            (json::Json{{"stationDir", (data() / "transfer-station").string()}, {"quotaBytes", 10737418240ull}}));
}

// The three cases share one data directory, each replacing the settings file left by the one
// before. Each application is destroyed at the end of its block, before the next one starts.
TEST_F(Setup, TransferSettingsFileCases) {
  const std::string default_dir = (data() / "transfer-station").string();
  const std::string custom = (dir_.path() / "custom-station").string();
  // A file without quotaBytes is corrupt: moved aside, defaults used, start-up goes on.
  {
    write(data() / "transfer-settings.json", json::Json{{"stationDir", custom}}.dump());
    app::App app;
    ASSERT_TRUE(run(app).ok());
    auto station = station_of(app);
    EXPECT_EQ(station.active_dir, default_dir);
    EXPECT_EQ(station.settings.quota_bytes, 10737418240ull);
    EXPECT_EQ(names_starting(data(), "transfer-settings.corrupt-").size(), 1u);
  }
  // A quota of 0 reads as 10 GiB; the configured directory opens and the file is rewritten.
  {
    write(data() / "transfer-settings.json", json::Json{{"stationDir", custom}, {"quotaBytes", 0}}.dump());
    app::App app;
    ASSERT_TRUE(run(app).ok());
    auto station = station_of(app);
    EXPECT_EQ(station.active_dir, custom);
    EXPECT_FALSE(station.fallback);
    EXPECT_EQ(station.settings.quota_bytes, 10737418240ull);
    EXPECT_EQ(json::Json::parse(*read_file(data() / "transfer-settings.json", nullptr))["quotaBytes"], 10737418240ull);
  }
  // A relative directory fails validation: the default is used as a fallback and the file keeps
  // what the user wrote.
  {
    // The array form gives directory and quota by position. The quota of 5000 is kept even though
    // the directory is rejected.
    const std::string relative = R"(["relative/station", 5000])";
    write(data() / "transfer-settings.json", relative);
    app::App app;
    ASSERT_TRUE(run(app).ok());
    auto station = station_of(app);
    EXPECT_EQ(station.active_dir, default_dir);
    EXPECT_TRUE(station.fallback);
    EXPECT_EQ(station.settings.quota_bytes, 5000u);
    EXPECT_EQ(station.init_error, "EINVAL: Transfer station directory must be an absolute path");
    EXPECT_EQ(*read_file(data() / "transfer-settings.json", nullptr), relative);
  }
}

// Start-up tries the configured directory, the default and the safe one in that order. When none
// opens it still succeeds, marks the station as degraded and reports the default as its directory.
TEST_F(Setup, NoUsableStationDirectoryStillStarts) {
  // The configured directory lies below a file; the default and safe directories are files.
  write(dir_.path() / "blocker", "x");
  const auto configured = dir_.path() / "blocker" / "station";
  write(data() / "transfer-station", "x");
  write(data() / "transfer-station-safe", "x");
  write(data() / "transfer-settings.json", json::Json{{"stationDir", configured.string()}, {"quotaBytes", 1}}.dump());
  // Opening the same paths directly yields the expected reasons, so no system error text is
  // spelled out here. Each path must fail to open, since only the error is read.
  auto open_error = [](const std::filesystem::path& p) { return transfer::open_transfer_station(p).error(); };
  const std::string expected = open_error(configured) + "; fallback " + (data() / "transfer-station").string() +
                               " unavailable: " + open_error(data() / "transfer-station") + "; fallback " +
                               (data() / "transfer-station-safe").string() +
                               " unavailable: " + open_error(data() / "transfer-station-safe");
  app::App app;
  auto r = run(app);
  ASSERT_TRUE(r.ok()) << r.error();
  auto station = station_of(app);
  EXPECT_TRUE(station.degraded);
  EXPECT_EQ(station.active_dir, data() / "transfer-station");
  EXPECT_EQ(station.init_error, expected);
  EXPECT_EQ(station.init_error->rfind("localfs: ", 0), 0u) << *station.init_error;
}

// A second registration is turned down with false, and the state from set-up stays the same
// object.
TEST_F(Setup, StateIsRegisteredOnce) {
  app::App app;
  ASSERT_TRUE(run(app).ok());
  auto first = app.state();
  EXPECT_FALSE(app.manage(std::make_shared<app::AppState>()));
  EXPECT_EQ(app.state(), first);
}

}  // namespace
}  // namespace otl
