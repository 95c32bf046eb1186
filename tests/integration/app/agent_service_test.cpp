// The agent service commands through the program's dispatcher, on an App set up as the
// program sets itself up: the real otld beside this program, the in-process host, and their
// failures.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent_host_support.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/app/app.hpp"
#include "otl/test/app_driver.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::app;
using namespace agent_host_test;
using otl::json::Json;
using otl::test::support::AppDriver;
using otl::test::support::TempDir;

namespace {

// The fixture points OTL_DATA_DIR at a fresh directory and sends the service commands through the
// same dispatcher the page uses. A test sets up the driver, calls a command through `raw` and
// compares the answer as text with `status_text`, taking the expected address and pid from the
// descriptor on disk. Files that should influence the start, such as the configuration, must be
// written before `set_up`, which already spawns or adopts. The driver is declared after the
// directory and so is destroyed before it.
class AgentService : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OTL_DATA_DIR", data.path().c_str(), 1); }
  void TearDown() override {
    leave_nothing_serving(data.path());
    ::unsetenv("OTL_DATA_DIR");
  }
  // The answer's text exactly as the page receives it.
  std::string raw(AppDriver& driver, const std::string& command, bool resolved = true) {
    auto call = otl::test::support::start_call(driver.app(), command, "{}");
    EXPECT_TRUE(call);
    // A fatal assertion cannot be used in a function that returns a value, so a failed step is
    // reported and the empty text then fails the caller's comparison.
    if (!call) return {};
    auto settled = call->wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(settled) << command << " did not settle";
    if (!settled) return {};
    // `resolved` says which outcome the caller expects. The text is returned either way, so a test
    // can go on to examine an error.
    EXPECT_EQ(settled->resolved, resolved) << command << ": " << settled->text;
    return settled->text;
  }
  static std::string status_text(const std::string& state, const std::string& owner, const std::string& address,
                                 pid_t pid, bool auto_start = true) {
    // Built by hand and not with the JSON type, so that field order and spacing are checked as
    // well. An empty address and a pid of 0 become null: `status_text("stopped", "none", "", 0)`
    // gives `{"state":"stopped","owner":"none","address":null,"pid":null,"autoStart":true}`.
    return R"({"state":")" + state + R"(","owner":")" + owner + R"(","address":)" +
           (address.empty() ? "null" : "\"" + address + "\"") + R"(,"pid":)" + (pid ? std::to_string(pid) : "null") +
           R"(,"autoStart":)" + (auto_start ? "true" : "false") + "}";
  }
  static std::string stopped() { return status_text("stopped", "none", "", 0); }
  std::string address() const { return descriptor_address(); }
  std::string descriptor_address() const {
    auto decoded = otl::agent::decode_endpoint_file(slurp(endpoint_file_path(data.path())));
    // A missing or unreadable descriptor gives an empty string, which status_text turns into null.
    return decoded ? decoded->address : std::string();
  }
  TempDir data;
  AppDriver driver{std::chrono::seconds(60)};
};

TEST_F(AgentService, StartUpSpawnsOtldAndTheCommandsStopAndStartIt) {
  ASSERT_NO_FATAL_FAILURE(driver.set_up(data.path()));
  pid_t daemon = descriptor_pid(data.path());
  ASSERT_GT(daemon, 0) << slurp(data / "logs/otld.log");
  ASSERT_NE(daemon, ::getpid());
  EXPECT_EQ(raw(driver, "agent_service_status"), status_text("running", "otld", address(), daemon));
  // Starting what runs starts nothing.
  EXPECT_EQ(raw(driver, "agent_service_start"), status_text("running", "otld", address(), daemon));

  EXPECT_EQ(raw(driver, "agent_service_stop"), stopped());
  EXPECT_FALSE(fs::exists(endpoint_file_path(data.path())));
  EXPECT_FALSE(fs::exists(data / "agent/token"));
  // The daemon is a child of this process, so its entry in /proc disappears only once it has been
  // reaped.
  ASSERT_TRUE(eventually([&] { return process_gone(daemon); }));
  // The reaper of the stopped daemon saw a newer state and left it alone.
  EXPECT_EQ(raw(driver, "agent_service_status"), stopped());
  EXPECT_EQ(slurp(data / "logs/otld.log").find("is no longer served"), std::string::npos);
  EXPECT_EQ(raw(driver, "agent_service_stop"), stopped());

  // The setting is read as stored: only the boolean false turns auto-start off.
  const std::pair<Json, bool> settings[] = {{Json("false"), true}, {Json(false), false}, {Json(0), true}};
  for (const auto& [value, shown] : settings) {
    ASSERT_TRUE(driver.call("settings_set", {{"key", "agentAutoStart"}, {"value", value}}).resolved);
    EXPECT_EQ(raw(driver, "agent_service_status"), status_text("stopped", "none", "", 0, shown)) << value.dump();
  }

  // Only the beginning can be compared, because the new daemon's address and pid are not known
  // beforehand.
  EXPECT_EQ(raw(driver, "agent_service_start").rfind(R"({"state":"running","owner":"otld","address":")", 0), 0u);
  pid_t second = descriptor_pid(data.path());
  EXPECT_NE(second, daemon);
  // A daemon that dies while it owns the service leaves it unavailable.
  ::kill(second, SIGKILL);
  // The death is noticed by another thread of control, so the status is polled. It shows neither
  // address nor pid once the daemon is lost.
  ASSERT_TRUE(eventually([&] { return raw(driver, "agent_service_status") == status_text("unavailable", "none", "", 0); }));
  // Stopping is also the way out of `unavailable`: it succeeds with nothing left to stop and
  // brings the state back to stopped.
  EXPECT_EQ(raw(driver, "agent_service_stop"), stopped());
}

TEST_F(AgentService, TheProgramServesInProcessWhenOtldCannotStartAndReleasesAtExit) {
  // With a file in place of the log directory otld cannot be started, now or at the later start
  // command, so the program serves both times.
  write_text(data / "logs", "a file where the log directory belongs");
  ASSERT_NO_FATAL_FAILURE(driver.set_up(data.path()));
  EXPECT_EQ(raw(driver, "agent_service_status"), status_text("running", "app", address(), ::getpid()));
  EXPECT_EQ(raw(driver, "agent_service_stop"), stopped());
  EXPECT_FALSE(fs::exists(endpoint_file_path(data.path())));

  auto restarted = raw(driver, "agent_service_start");
  // The start has finished before `address()` reads the descriptor, so this is the address of the
  // new bridge and not of the stopped one.
  EXPECT_EQ(restarted, status_text("running", "app", address(), ::getpid()));
  // The exit event must release the bridge as the stop command does, withdrawing both the
  // descriptor and the token.
  handle_run_event(driver.app(), otl::RunEvent::exit);
  EXPECT_FALSE(fs::exists(endpoint_file_path(data.path())));
  EXPECT_FALSE(fs::exists(data / "agent/token"));
  EXPECT_EQ(raw(driver, "agent_service_status"), stopped());
}

TEST_F(AgentService, FailuresAreAgentErrorsAndLeaveTheStateAsRecorded) {
  // With auto-start off, set-up only looks for a bridge to adopt.
  write_text(data / "config.json", R"({"connections":[],"settings":{"agentAutoStart":false}})");
  ASSERT_NO_FATAL_FAILURE(driver.set_up(data.path()));
  EXPECT_EQ(raw(driver, "agent_service_status"), status_text("stopped", "none", "", 0, false));

  // Nothing can serve a directory whose `agent` is a file.
  write_text(data / "agent", "not a directory");
  // The last argument tells `raw` to expect a rejection, whose text is a JSON object with a code
  // and a message.
  auto refused = Json::parse(raw(driver, "agent_service_start", false));
  EXPECT_EQ(refused["code"], "agent");
  EXPECT_EQ(refused["message"].get<std::string>().rfind("Could not start the agent service: no bridge: ", 0), 0u)
      << refused.dump();
  EXPECT_EQ(refused.size(), 2u) << "no details";
  // The failed start must not leave a half-started state behind.
  EXPECT_EQ(raw(driver, "agent_service_status"), status_text("stopped", "none", "", 0, false));
}

TEST_F(AgentService, StoppingABridgeThatIgnoresTheStopFileFails) {
  // Another program serving in process is adopted, and never withdraws its files.
  write_text(data / "config.json", R"({"connections":[],"settings":{"agentAutoStart":false}})");
  // This has to serve before `set_up`, since with auto-start off that is the moment a running
  // bridge is looked for and adopted.
  auto other = otl::agent::start_bridge_host(data.path(), nullptr, {});
  ASSERT_TRUE(other) << other.error();
  ASSERT_NO_FATAL_FAILURE(driver.set_up(data.path()));
  // An adopted bridge is shown with the owner `otld` whoever serves it, here even with the test's
  // own pid.
  const std::string running = status_text("running", "otld", (*other)->address(), ::getpid(), false);
  EXPECT_EQ(raw(driver, "agent_service_status"), running);
  // The stop waits its full 15 seconds here, well within the 60 seconds that `raw` allows.
  auto refused = Json::parse(raw(driver, "agent_service_stop", false));
  EXPECT_EQ(refused["code"], "agent");
  EXPECT_EQ(refused["message"].get<std::string>().rfind("Could not stop the agent service: ", 0), 0u) << refused.dump();
  EXPECT_NE(refused["message"].get<std::string>().find("did not stop within 15s"), std::string::npos) << refused.dump();
  // After the failed stop the bridge still serves, so the state must go on saying so.
  EXPECT_EQ(raw(driver, "agent_service_status"), running);
}

}  // namespace
