// Rules of the session layer that need no server: request validation before any network
// step, id and host forms, key and path handling, registry and restore bookkeeping, and the
// clean-up of a connection that has no session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>

#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/error.hpp"
#include "otl/core/text.hpp"
#include "otl/session/auth.hpp"
#include "otl/session/commands.hpp"
#include "otl/session/connect.hpp"
#include "otl/session/engine_error.hpp"
#include "otl/session/exec.hpp"
#include "otl/session/teardown.hpp"
#include "otl/test/support.hpp"

using namespace otl;
using namespace otl::session;

namespace support = otl::test::support;

namespace {

// Runs a coroutine to its end from a plain test and hands back its value. The optional lets T lack
// a default constructor. The inner lambda refers to locals of this call, so run_async must finish
// before the value is moved out.
template <class T>
T run(asio::awaitable<T> body) {
  std::optional<T> out;
  support::run_async([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); });
  return std::move(*out);
}

// Sets or, given nullptr, unsets an environment variable for one scope and puts the earlier state
// back at its end. The environment is shared by the whole process, and the name is kept as a bare
// pointer, so it must outlive the object; string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// The checks run in a fixed order: host and username, then port, then policy. The first row shows
// it, with a blank host and port 0 reported as the host error. Policy names must match exactly,
// without trimming or case folding.
TEST(ConnectValidation, RefusedBeforeAnyNetworkStep) {
  auto state = std::make_shared<app::AppState>();
  struct Case {
    std::string host, username;
    std::uint16_t port;
    std::string policy;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"  ", "u", 0, "tofu", "Host and username must not be empty"},
      {"h", "", 22, "tofu", "Host and username must not be empty"},
      {"h", "u", 0, "tofu", "Port must be between 1 and 65535"},
      {"h", "u", 22, "TOFU", "Host key policy must be tofu, strict, or accept"},
      {"h", "u", 22, " strict", "Host key policy must be tofu, strict, or accept"},
  };
  for (const auto& c : cases) {
    ConnectRequest r;
    r.host = c.host;
    r.username = c.username;
    r.port = c.port;
    r.host_key_policy = c.policy;
    auto id = run(connect_session(app::session_context(state), r, true));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.message);
  }
  // The limit is four jump hosts, so five valid ones are refused. The test looks for the limit in
  // the message rather than the whole text.
  ConnectRequest five;
  five.host = "h";
  five.username = "u";
  for (int i = 0; i < 5; ++i) five.jump.push_back(JumpConnect{{"j" + std::to_string(i), 22, "u", "password"}});
  auto refused = run(connect_session(app::session_context(state), five, true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("4 hops"), std::string::npos) << refused.error();
  // A saved id that names nothing: the store is not there.
  ConnectRequest saved;
  saved.connection_id = "conn-1";
  EXPECT_FALSE(run(connect_session(app::session_context(state), saved, true)));
}

TEST(ConnectForms, HostsLabelsPoliciesAndIds) {
  EXPECT_EQ(strip_host_brackets(" [::1] "), "::1");
  EXPECT_EQ(strip_host_brackets("[::1"), "[::1");
  EXPECT_EQ(strip_host_brackets("host"), "host");
  JumpConnect hop{{" [fe80::1] ", 2222, "u", "key"}};
  // The blanks around the host go, while the IPv6 address appears in brackets so that its colons
  // stay apart from the one before the port.
  EXPECT_EQ(format_jump_label(2, hop), "Jump host 2 ([fe80::1]:2222)");
  EXPECT_TRUE(parse_host_key_policy("accept"));
  EXPECT_FALSE(parse_host_key_policy("Accept"));
  auto a = next_connection_id();
  auto b = next_connection_id();
  EXPECT_EQ(a.rfind("conn-", 0), 0u);
  EXPECT_NE(a, b);
}

// Only "~" alone or followed by a slash or backslash is expanded; "~bob" stays as written. Further
// slashes after it are dropped, so "~//x" gives /Users/a/x.
TEST(AuthRules, HomeExpansion) {
  // USERPROFILE wins over HOME, so it must be unset for the HOME cases to mean something on a
  // machine that defines it.
  EnvVar no_profile("USERPROFILE", nullptr);
  EnvVar home("HOME", "/Users/a");
  EXPECT_EQ(expand_home_path("~/.ssh/id_ed25519"), "/Users/a/.ssh/id_ed25519");
  EXPECT_EQ(expand_home_path("~//x"), "/Users/a/x");
  EXPECT_EQ(expand_home_path("~"), "/Users/a/");
  EXPECT_EQ(expand_home_path("~\\k"), "/Users/a/k");
  EXPECT_EQ(expand_home_path("~bob/k"), "~bob/k");
  EXPECT_EQ(expand_home_path("/abs/k"), "/abs/k");
  {
    // HOME is still set here, yet the profile is used, and its trailing slash is not doubled.
    EnvVar profile("USERPROFILE", "/p/");
    EXPECT_EQ(expand_home_path("~/k"), "/p/k");
  }
  {
    // A HOME that is set but empty adds no slash, so the result is the relative path "k".
    EnvVar empty("HOME", "");
    EXPECT_EQ(expand_home_path("~/k"), "k");
  }
  EXPECT_EQ(require_agent_socket(nullptr).error(), "SSH_AUTH_SOCK is not set");
  // A value that is not valid UTF-8 is reported as if unset, whereas an empty one below is
  // accepted and returned.
  EXPECT_EQ(require_agent_socket("\xff").error(), "SSH_AUTH_SOCK is not set");
  EXPECT_EQ(*require_agent_socket(""), "");
}

// The oldest id still in the map wins. "a" has no entry, so the first call discards it and returns
// the 2 of "b". Entries leave the map as they are taken, and nullopt means the ids have run out.
TEST(Registry, TakeFirstRegisteredEntryConsumesMissingIds) {
  std::map<std::string, int> map{{"b", 2}, {"c", 3}};
  std::deque<std::string> ids{"a", "b", "c"};
  EXPECT_EQ(take_first_registered_entry(ids, map), 2);
  EXPECT_EQ(take_first_registered_entry(ids, map), 3);
  EXPECT_EQ(take_first_registered_entry(ids, map), std::nullopt);
  EXPECT_TRUE(map.empty());
}

TEST(Registry, LookupIsExact) {
  auto state = std::make_shared<app::AppState>();
  auto entry = std::make_shared<SessionEntry>();
  // The lambda is called in place, so its closure lives until this statement ends, after run has
  // finished; a coroutine that outlived it would use dangling captures. It returns a bool because
  // run needs a value to store.
  run([&]() -> asio::awaitable<bool> {
    auto registry = co_await state->sessions.lock();
    (*registry)["conn-A"] = entry;
    co_return true;
  }());
  for (const char* id : {"conn-a", " conn-A", "conn-A "}) {
    auto found = run(lookup_session(state->sessions, id));
    ASSERT_FALSE(found) << id;
    // The look-up error carries its code inside the text, and this call splits it into code and
    // message again.
    auto e = command_error_from_text(found.error());
    EXPECT_EQ(e.code, "not_found") << id;
    EXPECT_EQ(e.message, "SSH connection not found") << id;
  }
  EXPECT_TRUE(run(lookup_session(state->sessions, "conn-A")));
}

// A clean-up that belongs to an older attempt must not remove the mark of a newer one: with 7
// stored, clearing 6 changes nothing and clearing 7 removes the entry.
TEST(RestoreGenerations, ClearedOnlyByTheirOwnGeneration) {
  auto state = std::make_shared<app::AppState>();
  auto ctx = app::session_context(state);
  (**state->connect_generations.lock())["conn-1"] = 7;
  clear_restore_generation(ctx, "conn-1", 6);
  EXPECT_EQ((**state->connect_generations.lock()).count("conn-1"), 1u);
  clear_restore_generation(ctx, "conn-1", 7);
  EXPECT_EQ((**state->connect_generations.lock()).count("conn-1"), 0u);
}

// Closing an id without a session still reports not found, but first removes its partial downloads
// and its connect generation. The saved list of active sessions is left alone.
TEST(Teardown, WithoutSessionCleansUpAndLeavesActiveSessions) {
  support::TempDir dir;
  auto state = std::make_shared<app::AppState>();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the config store is made from the file.
  std::ofstream(dir / "config.json")
      << R"({"connections":[{"id":"conn-9","name":"n","host":"h","port":22,"username":"u","authType":"password"}],)"
      << R"("settings":{"activeSessions":["conn-9"]}})";
  **state->config_store.lock() = store::make_config_store(dir / "config.json", dir / "secrets", {}, std::nullopt);
  auto part = dir / "partial.download";
  std::ofstream(part) << "x";
  run([&]() -> asio::awaitable<bool> {
    auto parts = co_await state->download_parts.lock();
    (*parts)["conn-9"] = {part};
    co_return true;
  }());
  (**state->connect_generations.lock())["conn-9"] = 3;

  auto closed = run(close_session(app::session_context(state), "conn-9"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), kSessionNotFound);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ((**state->connect_generations.lock()).count("conn-9"), 0u);
  auto store = store::acquire_config_store(state->config_store);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store::read_active_sessions(**store), std::vector<std::string>{"conn-9"});
}

// Neither row has a registered session, so the blank command would give not_found if the look-up
// came first.
TEST(ExecOnSession, FailuresBeforeTheHostAreCodedWhereTheyArise) {
  auto state = std::make_shared<app::AppState>();
  struct Case {
    const char* id;
    const char* command;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"conn-1", " \t ", "validation", "Command must not be empty"},  // checked before the look-up
      {"conn-1", "true", "not_found", "SSH connection not found"},
  };
  for (const auto& c : cases) {
    auto r = run(exec_on_session(state->sessions, c.id, c.command, std::nullopt, std::nullopt));
    ASSERT_FALSE(r) << c.command;
    auto e = command_error_from_text(r.error());
    EXPECT_EQ(e.code, c.code) << c.command;
    EXPECT_EQ(e.message, c.message) << c.command;
  }
}

// Timeout, cancelled, host_key and sftp ignore the code the caller passes; the other kinds take
// it, here "exec".
TEST(EngineErrors, KindsWithACodeOfTheirOwnKeepIt) {
  const std::pair<ssh::ErrorKind, std::string_view> cases[] = {
      {ssh::ErrorKind::timeout, "ETIMEDOUT"}, {ssh::ErrorKind::cancelled, "cancelled"},
      {ssh::ErrorKind::host_key, "host_key"}, {ssh::ErrorKind::sftp, "sftp"},
      {ssh::ErrorKind::failed, "exec"},       {ssh::ErrorKind::closed, "exec"},
      {ssh::ErrorKind::refused, "exec"},      {ssh::ErrorKind::denied, "exec"},
      {ssh::ErrorKind::protocol, "exec"},
  };
  for (const auto& [kind, code] : cases) {
    EXPECT_EQ(code_of(kind, "exec"), code) << static_cast<int>(kind);
    // Called without a fallback, each kind must still map to a code the command layer knows.
    EXPECT_TRUE(is_error_code(code_of(kind))) << static_cast<int>(kind);
  }
}

#include "otl/app/app.hpp"

// Building an App is enough to bind these commands; no start-up call comes first. The reconnect
// hook is tested only for being set, not run.
TEST(SessionCommands, BoundInTheDispatcherWithTheStartUpReconnect) {
  app::App app;
  for (const char* name : {"ssh_connect", "session_connect", "session_status", "ssh_disconnect", "exec"}) {
    EXPECT_TRUE(app.commands().bound(name)) << name;
  }
  EXPECT_TRUE(static_cast<bool>(app.commands().lifecycle.restore_active_sessions));
}
