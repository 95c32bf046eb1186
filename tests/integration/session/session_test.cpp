// Saved connections through jump hosts, remote commands, status, disconnect, the start-up
// reconnect and the teardown's bounds, against real sshd instances.
#include <chrono>
#include <csignal>
#include <future>
#include <variant>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "otl/app/app.hpp"
#include "otl/core/error.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/test/app_driver.hpp"
#include "session_fixture.hpp"

namespace otl::session::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A command body's answer as the page reads it: the value, or the error the reply takes off
// the failure text.
using Outcome = std::variant<json::OrderedJson, AppError>;
// A failed Result becomes an AppError through its text. A success becomes JSON, so each test can
// check one variant whatever type the command returned.
template <class T>
Outcome answer(Result<T> r) {
  if (!r) return command_error_from_text(r.error());
  if constexpr (std::is_same_v<T, json::Json>) {
    // Json and OrderedJson are distinct types, so the value crosses over as text. The if constexpr
    // keeps this branch out of the instantiations for other types, which may have no dump().
    return json::OrderedJson::parse(r->dump());
  } else {
    return std::move(*r);
  }
}
// A void Result has no value to pass on, so success is JSON null. The disconnect test relies on
// that with is_null().
Outcome answer(Result<void> r) {
  if (!r) return command_error_from_text(r.error());
  return json::OrderedJson(nullptr);
}

// Four servers are shared by all tests of the suite, while gtest builds a new fixture object for
// each test, so chain_ starts empty every time. A test that freezes servers starts its own instead
// of using the shared ones.
class SessionChainTest : public SessionTest {
 protected:
  static void SetUpTestSuite() {
    // The loop variable is a reference to the pointer, so the new server is stored in the array
    // and not in a copy.
    for (auto*& s : hosts_) s = new support::Sshd();
  }
  static void TearDownTestSuite() {
    for (auto*& s : hosts_) {
      delete s;
      // The array is static and outlives the suite's run, so it must not keep pointers to deleted
      // servers.
      s = nullptr;
    }
  }
  // The target (hosts_[3]) behind three password hops; the secrets live in the keyring.
  void save_chain(const std::string& id) {
    Json jump = Json::array();
    for (int i = 0; i < 3; ++i) {
      const auto& hop = *hosts_[i];
      // The entry only says that a password exists. The password itself is stored under an account
      // built from the connection id and the hop's host, user and port, so these must be the same
      // values as in the entry.
      jump.push_back({{"host", "127.0.0.1"}, {"port", hop.port()}, {"username", hop.user()}, {"authType", "password"},
                      {"hasPassword", true}});
      save_secret(store::jump_host_secret_account(id, store::compute_hop_identity("127.0.0.1", hop.user(), hop.port()),
                                                  "password"),
                  hop.password());
    }
    save_secret(store::connection_secret_account(id, "password"), target().password());
    // Profiles add up in chain_ and the whole list is written, so a second call in one test keeps
    // the first connection in the configuration.
    chain_.push_back(profile(id, target(), "password", jump));
    write_config(chain_);
  }
  static support::Sshd& target() { return *hosts_[3]; }
  // Polls session_status for about five seconds until its only entry reads disconnected.
  bool status_turns_disconnected() {
    for (int i = 0; i < 100; ++i) {
      // Asking is part of what is tested: the status command itself reaps a session whose
      // transport has ended, so the callers find it unregistered afterwards.
      if (status()[0]["state"] == "disconnected") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The timeout is in milliseconds, and max_bytes is one limit for stdout and stderr together.
  // Left empty, both are passed on as nullopt.
  Outcome exec(const std::string& id, const std::string& command, std::optional<std::uint64_t> timeout = {},
                      std::optional<std::uint64_t> max_bytes = {}) {
    return answer(run(exec_command(ctx(), id, command, timeout, max_bytes)));
  }
  Json status() {
    auto r = answer(run(session_status_command(ctx())));
    if (auto* e = std::get_if<AppError>(&r)) ADD_FAILURE() << e->code << ": " << e->message;
    // ADD_FAILURE records the error but does not return, so without this check the std::get below
    // would throw on an AppError.
    if (!std::holds_alternative<json::OrderedJson>(r)) return Json();
    return Json::parse(std::get<json::OrderedJson>(r).dump());
  }
  static support::Sshd* hosts_[4];
  Json chain_ = Json::array();
};
support::Sshd* SessionChainTest::hosts_[4] = {};

TEST_F(SessionChainTest, ThroughThreeHopsConnectsRunsReportsAndEnds) {
  const std::string id = "conn-1700000000000-1";
  save_chain(id);
  ConnectRequest only_id;
  // The spaces around the id must be trimmed: the answer and the remembered entry are both
  // compared with the bare id.
  only_id.connection_id = "  " + id + " ";
  only_id.host = "elsewhere.invalid";  // a saved connection connects with its saved settings
  auto connected = answer(run(session_connect_command(ctx(), only_id)));
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(connected)) << std::get<AppError>(connected).message;
  EXPECT_EQ(std::get<json::OrderedJson>(connected), id);
  EXPECT_EQ(active_sessions(), std::vector<std::string>{id});

  auto hello = exec(id, "echo hello; echo oops >&2; exit 3");
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(hello));
  auto& result = std::get<json::OrderedJson>(hello);
  EXPECT_EQ(result["code"], 3);
  EXPECT_EQ(result["stdout"], "hello\n");
  EXPECT_EQ(result["stderr"], "oops\n");
  EXPECT_EQ(status(), Json::parse(R"([{"id":")" + id + R"(","state":"connected"}])"));

  // A second connect reuses the live session; then disconnect on request.
  connected = answer(run(session_connect_command(ctx(), only_id)));
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(connected)) << std::get<AppError>(connected).message;
  // Still one entry: the second connect neither added a duplicate nor dropped the first.
  EXPECT_EQ(active_sessions(), std::vector<std::string>{id});
  auto ended = answer(run(ssh_disconnect_command(ctx(), id)));
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(ended));
  EXPECT_TRUE(std::get<json::OrderedJson>(ended).is_null());
  EXPECT_TRUE(active_sessions().empty());
  // A disconnect is not silently repeatable: with the session gone, the same id is now an error.
  auto again = answer(run(ssh_disconnect_command(ctx(), id)));
  ASSERT_TRUE(std::holds_alternative<AppError>(again));
  EXPECT_EQ(std::get<AppError>(again).code, "not_found");
  EXPECT_EQ(std::get<AppError>(again).message, "SSH connection not found");
}

TEST_F(SessionChainTest, ExecLimitsSignalsAndOutput) {
  auto plain = request_for(target());
  plain.password = target().password();
  auto id = connect(plain);
  ASSERT_TRUE(id) << id.error();

  // $$ is the remote shell's own process id, so the shell dies by the signal. There is then no
  // exit status, and code must be null rather than 0.
  auto term = exec(*id, "kill -TERM $$");
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(term));
  EXPECT_EQ(std::get<json::OrderedJson>(term)["signal"], "TERM");
  EXPECT_TRUE(std::get<json::OrderedJson>(term)["code"].is_null());
  auto segv = exec(*id, "ulimit -c unlimited 2>/dev/null; kill -SEGV $$");
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(segv));
  EXPECT_EQ(std::get<json::OrderedJson>(segv)["signal"], "SEGV");

  // One budget for both streams, cut inside the second chunk and inside a character.
  auto cut = exec(*id, "printf 12345678; sleep 0.2; printf 'ab\\303\\251' >&2", std::nullopt, 11);
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(cut));
  auto& c = std::get<json::OrderedJson>(cut);
  EXPECT_EQ(c["stdout"], "12345678");
  // The budget is 11 bytes. Stdout takes 8, which leaves 3 for stderr: 'a', 'b' and \303, the
  // first half of a two-byte character. The lone half is replaced by U+FFFD, written here as EF BF
  // BD. The sleep in the command lets stdout arrive first.
  EXPECT_EQ(c["stderr"], "ab\xEF\xBF\xBD");
  EXPECT_EQ(c["truncated"], true);
  // Reaching the budget cuts the output only; the command's exit code is still reported.
  EXPECT_EQ(c["code"], 0);

  auto invalid = exec(*id, "printf 'a\\377b\\340\\200c'");
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(invalid));
  // \377 can never occur in UTF-8 and gives one replacement. \340 may not be followed by \200, so
  // those two bytes give one each. The literal is split because 'b' and 'c' are hex digits and
  // would otherwise be read as part of the \x escape before them.
  EXPECT_EQ(std::get<json::OrderedJson>(invalid)["stdout"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c");

  auto slow = exec(*id, "sleep 5", 300);
  ASSERT_TRUE(std::holds_alternative<AppError>(slow));
  EXPECT_EQ(std::get<AppError>(slow).code, "ETIMEDOUT");
  EXPECT_EQ(std::get<AppError>(slow).message, "command timed out after 300 ms");

  auto blank = exec(*id, "   ");
  ASSERT_TRUE(std::holds_alternative<AppError>(blank));
  EXPECT_EQ(std::get<AppError>(blank).code, "validation");
  auto missing = exec("conn-nobody", "true");
  ASSERT_TRUE(std::holds_alternative<AppError>(missing));
  EXPECT_EQ(std::get<AppError>(missing).code, "not_found");
}

TEST_F(SessionChainTest, StartupReconnectsRememberedConnectionsAndSkipsFailures) {
  Json connections = Json::array();
  for (int i = 0; i < 2; ++i) {
    std::string id = "conn-1700000000001-" + std::to_string(i);
    save_secret(store::connection_secret_account(id, "password"), hosts_[i]->password());
    connections.push_back(profile(id, *hosts_[i]));
  }
  auto dead = profile("conn-1700000000001-9", *hosts_[2]);
  dead["port"] = support::free_port();  // nothing listens there
  connections.push_back(dead);
  // The unreachable connection comes first and an id without a profile sits in the middle, so a
  // start-up that stopped at a failure would miss a connection that works.
  write_config(connections, {{"activeSessions", {"conn-1700000000001-9", "conn-1700000000001-0", "conn-deleted",
                                                 "conn-1700000000001-1"}}});
  support::run_async([this]() -> asio::awaitable<void> { co_await restore_active_sessions(ctx()); });
  EXPECT_TRUE(registered("conn-1700000000001-0"));
  EXPECT_TRUE(registered("conn-1700000000001-1"));
  EXPECT_FALSE(registered("conn-1700000000001-9"));
  // A failed reconnect stays remembered for the next start.
  EXPECT_EQ(active_sessions().size(), 4u);
}

TEST_F(SessionChainTest, StatusReapsASessionWhoseServerEnded) {
  const std::string id = "conn-1700000000003-1";
  save_secret(store::connection_secret_account(id, "password"), hosts_[2]->password());
  write_config(Json::array({profile(id, *hosts_[2])}));
  ConnectRequest only_id;
  only_id.connection_id = id;
  // The second argument asks for the session to be remembered in activeSessions, which the last
  // check expects to be emptied again by the reap.
  ASSERT_TRUE(connect(only_id, true));
  EXPECT_EQ(status(), Json::parse(R"([{"id":")" + id + R"(","state":"connected"}])"));
  hosts_[2]->kill_sessions();
  EXPECT_TRUE(status_turns_disconnected());
  EXPECT_FALSE(registered(id));
  EXPECT_TRUE(active_sessions().empty());
}

TEST_F(SessionChainTest, StatusReapsATargetBehindHopsWhoseServerEnded) {
  const std::string id = "conn-1700000000004-1";
  save_chain(id);
  ConnectRequest only_id;
  only_id.connection_id = id;
  ASSERT_TRUE(connect(only_id, true));
  // Only the target's server ends; the hops stay up and keep relaying.
  target().kill_sessions();
  EXPECT_TRUE(status_turns_disconnected());
  EXPECT_FALSE(registered(id));
}

TEST_F(SessionChainTest, DeadSessionReconnectedByTheBridgeStaysRemembered) {
  const std::string id = "conn-1700000000002-1";
  save_secret(store::connection_secret_account(id, "password"), hosts_[1]->password());
  write_config(Json::array({profile(id, *hosts_[1])}));
  ConnectRequest only_id;
  only_id.connection_id = id;
  ASSERT_TRUE(connect(only_id, true));
  ASSERT_EQ(active_sessions(), std::vector<std::string>{id});
  hosts_[1]->kill_sessions();
  bool dead = false;
  for (int i = 0; i < 50 && !dead; ++i) {
    // This asks about the transport only. Polling session_status would reap the session, and the
    // reconnect below has to meet it dead but still registered.
    dead = run(session_transport_closed(state_->sessions, id));
    if (!dead) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(dead);
  // The agent bridge connects without remembering: the dead session's teardown must not
  // forget the user's remembered session either.
  auto again = connect(only_id, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(registered(id));
  EXPECT_EQ(active_sessions(), std::vector<std::string>{id});
}

// Connecting one saved connection while another's dead session is reaped: both changes of
// `activeSessions` land, and it agrees with what session_status lists, round after round.
TEST_F(SessionChainTest, ConnectRacingAReapKeepsActiveSessionsTrue) {
  const std::string a = "conn-1700000000005-1", b = "conn-1700000000005-2";
  save_secret(store::connection_secret_account(a, "password"), hosts_[0]->password());
  save_secret(store::connection_secret_account(b, "password"), hosts_[1]->password());
  write_config(Json::array({profile(a, *hosts_[0]), profile(b, *hosts_[1])}));
  ConnectRequest only_a, only_b;
  only_a.connection_id = a;
  only_b.connection_id = b;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(connect(only_b, true));
    hosts_[1]->kill_sessions();
    bool dead = false;
    for (int i = 0; i < 100 && !dead; ++i) {
      dead = run(session_transport_closed(state_->sessions, b));
      if (!dead) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(dead);
    // A placeholder that is itself an error, so the check after the run fails if the connect never
    // assigned its result.
    Result<std::string> connected = err("not run");
    support::run_async([&]() -> asio::awaitable<void> {
      // Both lambdas are named locals because a coroutine lambda reads its captures from the
      // closure object, which must outlive the co_await. The && below runs them concurrently and
      // waits for both.
      auto connect_a = [&]() -> asio::awaitable<void> { connected = co_await connect_session(ctx(), only_a, true); };
      auto reap = [&]() -> asio::awaitable<void> { (void)co_await session_status_command(ctx()); };
      co_await (connect_a() && reap());
    });
    ASSERT_TRUE(connected) << connected.error();
    // The reaped session stays listed as disconnected although activeSessions no longer holds it;
    // only the connected one may appear in both.
    EXPECT_EQ(status(), Json::parse(R"([{"id":")" + a + R"(","state":"connected"},{"id":")" + b +
                                    R"(","state":"disconnected"}])"))
        << "round " << round;
    ASSERT_EQ(active_sessions(), std::vector<std::string>{a}) << "round " << round;
    // Closing this one empties activeSessions, so each round starts from the same state.
    auto closed = run(close_session(ctx(), a));
    ASSERT_TRUE(closed) << closed.error();
    ASSERT_TRUE(active_sessions().empty());
  }
}

// A delete that meets a connect of the same connection at any stage leaves no session behind:
// nothing registered, nothing remembered, nothing listed.
TEST_F(SessionChainTest, DeleteRacingAConnectLeavesNoSession) {
  const std::string id = "conn-1700000000006-1";
  app::App app;
  // The app gets the fixture's own state, so the delete command and the connect on the other
  // thread work on the same sessions.
  ASSERT_TRUE(app.manage(state_));
  for (int round = 0; round < 12; ++round) {
    // The round before deleted the connection, so its secret and profile are written anew.
    save_secret(store::connection_secret_account(id, "password"), hosts_[2]->password());
    write_config(Json::array({profile(id, *hosts_[2])}));
    ConnectRequest only_id;
    only_id.connection_id = id;
    std::promise<Result<std::string>> connected;
    // The connect blocks its caller, so it gets a thread of its own. Nothing before the join may
    // return early, since destroying a joinable std::thread ends the program; hence EXPECT and not
    // ASSERT there.
    std::thread connecting([&] { connected.set_value(connect(only_id, true)); });
    // The delete lands at a different stage of the connect each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
    // The delays run from 0 ms in the first round to 165 ms in the twelfth.
    auto deleted = support::call_on(app, "connection_delete", Json{{"id", id}}, 30s);
    EXPECT_TRUE(deleted.resolved && deleted.value == true) << "round " << round << ": " << deleted.value.dump();
    // The checks must wait for the connect to finish, or a session it registers late would go
    // unseen. Whether it succeeded or failed does not matter.
    connecting.join();
    auto outcome = connected.get_future().get();
    EXPECT_FALSE(registered(id)) << "round " << round << (outcome ? " connect succeeded" : " connect failed");
    EXPECT_TRUE(active_sessions().empty()) << "round " << round;
    EXPECT_EQ(status(), Json::array()) << "round " << round;
  }
}

TEST_F(SessionChainTest, TeardownKeepsItsBoundsWhenServersStopAnswering) {
  support::Sshd hop;
  support::Sshd far;
  ConnectRequest r = request_for(far);
  r.password = far.password();
  JumpConnect j;
  j.host = "127.0.0.1";
  j.port = hop.port();
  j.username = hop.user();
  j.auth_type = "password";
  j.password = hop.password();
  r.jump.push_back(j);
  auto id = connect(r);
  ASSERT_TRUE(id) << id.error();
  // Frozen only after the connect, so the teardown meets established connections at both levels
  // that no longer answer.
  hop.freeze_sessions();
  far.freeze_sessions();
  auto started = std::chrono::steady_clock::now();
  auto closed = run(close_session(ctx(), *id));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed) << closed.error();
  // SFTP close, target disconnect and hop teardown are each bounded; generous slack.
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(registered(*id));
  hop.thaw_sessions();
  far.thaw_sessions();
}

TEST_F(SessionChainTest, TransportFailuresNameTheStep) {
  ConnectRequest r = request_for(target());
  r.password = target().password();
  JumpConnect j;
  j.host = "127.0.0.1";
  j.port = hosts_[0]->port();
  j.username = hosts_[0]->user();
  j.auth_type = "password";
  j.password = "wrong";
  r.jump.push_back(j);
  auto refused = connect(r);
  ASSERT_FALSE(refused);
  // Hops are counted from 1 in the message, so r.jump[0] is "Jump host 1".
  EXPECT_EQ(refused.error(), "Jump host 1 (127.0.0.1:" + std::to_string(hosts_[0]->port()) +
                                 "): SSH authentication was rejected");

  // With the right password the first hop lets the connect through, so the failure moves on to the
  // second.
  r.jump[0].password = hosts_[0]->password();
  JumpConnect unreachable = r.jump[0];
  unreachable.port = support::free_port();
  r.jump.push_back(unreachable);
  auto no_channel = connect(r);
  ASSERT_FALSE(no_channel);
  // rfind with position 0 matches only at the start, so this is a prefix test. The text after the
  // prefix is left open.
  EXPECT_EQ(no_channel.error().rfind("Jump host 2 (127.0.0.1:" + std::to_string(unreachable.port) +
                                         "): could not open the next hop channel: ",
                                     0),
            0u)
      << no_channel.error();

  ConnectRequest direct = request_for(target());
  direct.port = support::free_port();
  direct.password = "x";
  auto down = connect(direct);
  ASSERT_FALSE(down);
  // Without jump hosts the message has the general prefix and names no hop.
  EXPECT_EQ(down.error().rfind("SSH connection failed: ", 0), 0u) << down.error();
}

}  // namespace
}  // namespace otl::session::testing
