#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_test_support.hpp"
#include "otl/core/fs.hpp"

namespace otl {
namespace {

using test::invoke;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_FALSE(write_file_atomic(p, text).has_value());
}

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
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "platform-default"));
  ASSERT_NE(app.state(), nullptr);
  EXPECT_EQ(invoke(app, "connections_list").settled.text, "[]");
  EXPECT_EQ(invoke(app, "window_state").settled.text, R"({"mini":false,"pinned":true})");
}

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
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "platform-default" / "secrets"));
}

TEST_F(Setup, ResolverFailureEndsStartUp) {
  test::ScopedEnv none("OTL_DATA_DIR", std::nullopt);
  ShellContext shell;
  shell.app_data_dir = []() -> Result<std::string> { return err("unknown path"); };
  app::App app;
  auto r = app::setup_app(app, shell);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown path");
  EXPECT_EQ(app.state(), nullptr);
}

TEST_F(Setup, UncreatableDataDirectoryEndsStartUp) {
  write(dir_.path() / "blocker", "x");
  test::ScopedEnv blocked("OTL_DATA_DIR", (dir_.path() / "blocker" / "data").string());
  app::App app;
  auto r = run(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Could not create data directory: ", 0), 0u) << r.error();
}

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
  ASSERT_TRUE(run(next).ok());
}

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
    EXPECT_EQ(started, c.started ? 1 : 0) << c.settings;
    EXPECT_EQ(adopted, c.started ? 0 : 1) << c.settings;
    EXPECT_EQ(seen, data());
  }
}

TEST_F(Setup, StartUpTaskRunsInTheBackgroundWithTheState) {
  app::CommandRegistry registry;
  auto ran = std::make_shared<std::promise<bool>>();
  registry.lifecycle.restore_active_sessions = [ran](std::shared_ptr<app::AppState> state) -> asio::awaitable<void> {
    auto store = store::acquire_config_store(state->config_store);
    ran->set_value(store.ok());
    throw std::runtime_error("a failed reconnect is dropped");
    co_return;
  };
  auto future = ran->get_future();
  app::App app(std::move(registry));
  ASSERT_TRUE(run(app).ok());
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST_F(Setup, StateIsRegisteredOnce) {
  app::App app;
  ASSERT_TRUE(run(app).ok());
  auto first = app.state();
  EXPECT_FALSE(app.manage(std::make_shared<app::AppState>()));
  EXPECT_EQ(app.state(), first);
}

}  // namespace
}  // namespace otl
