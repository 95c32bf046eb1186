// The status rows of saved forwards and the error answers of the four forward commands.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "forward_fixture.hpp"

namespace otl::forward::testing {
namespace {

// Runs the forward commands against one sshd shared by the suite, while the base fixture gives
// each test a new AppState, so recorded errors and running forwards don't carry over from one test
// to the next. Some tests go through the commands alone; others put a runtime straight into the
// state's map, under its lock, to get a forward in a chosen condition without starting one.
class ForwardStatusTest : public ForwardTest {
 protected:
  static void SetUpTestSuite() { host_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    // Runs after the last test's TearDown, so the sshd is still up while that test's sessions are
    // being closed.
    delete host_;
    host_ = nullptr;
  }
  static support::Sshd* host_;
};
support::Sshd* ForwardStatusTest::host_ = nullptr;

// Order matters: RowsWithoutASession checks the rows by index, so a new entry belongs at the end
// and changes the expected count and ids. "upper" and "second" bind loopback addresses that the
// list accepts and forward_start refuses; "loc" is the plain one that differs from them only in
// its bind host.
Json definitions() {
  return Json::array({
      forward_def("open", "local", "0.0.0.0", 8080, "db", 5432),
      forward_def("odd", "tunnel", "127.0.0.1", 1, "h", 2, "g1"),
      forward_def("upper", "local", "LOCALHOST", 0, "127.0.0.1", 22),
      forward_def("second", "local", "127.0.0.2", 0, "127.0.0.1", 22),
      forward_def("socks", "dynamic", "", 1080, "", 0),
      forward_def("rem", "remote", "0.0.0.0", 9000, "127.0.0.1", 80),
      forward_def("loc", "local", "127.0.0.1", 0, "127.0.0.1", 22),
  });
}

TEST_F(ForwardStatusTest, RowsWithoutASession) {
  write_config(Json::array({profile("c1", *host_, definitions())}));
  // A recorded error shows only for a stopped remote forward.
  record_forward_error(*state_, "rem", "ETIMEDOUT", "no answer");
  record_forward_error(*state_, "loc", "forward", "Could not bind loopback tunnel: x");
  auto rows = list("c1");
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> ids;
  for (auto& r : rows) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "odd", "upper", "second", "socks", "rem", "loc"}));

  EXPECT_EQ(rows[0]["status"], "unsupported");
  EXPECT_EQ(rows[0]["exposed"], true);
  EXPECT_TRUE(rows[0]["error"].is_null());
  EXPECT_EQ(rows[0]["label"], "local 0.0.0.0:8080 \u2192 db:5432");
  EXPECT_EQ(rows[1]["status"], "unsupported");
  EXPECT_EQ(rows[1]["label"], "tunnel 127.0.0.1:1 \u2192 h:2");
  EXPECT_EQ(rows[1]["group"], "g1");
  EXPECT_EQ(rows[2]["status"], "stopped");  // a loopback name, though the start refuses it
  EXPECT_EQ(rows[3]["status"], "stopped");
  EXPECT_EQ(rows[4]["label"], "SOCKS5 127.0.0.1:1080");
  EXPECT_EQ(rows[4]["bindHost"], "");
  EXPECT_EQ(rows[4]["exposed"], false);
  EXPECT_EQ(rows[5]["status"], "stopped");
  EXPECT_EQ(rows[5]["error"], "no answer");
  EXPECT_EQ(rows[5]["errorCode"], "ETIMEDOUT");
  EXPECT_TRUE(rows[6]["error"].is_null());
  EXPECT_TRUE(rows[6]["errorCode"].is_null());
  for (auto& r : rows) {
    EXPECT_EQ(r["connections"], 0);
    EXPECT_EQ(r["bytesUp"], 0);
    EXPECT_EQ(r["attempts"], 0);
    EXPECT_EQ(r["maxAttempts"], 5);
    // With nothing listening, the port shown falls back to the saved one: 8080 for "open", 0 for
    // "loc".
    EXPECT_EQ(r["bindPort"], r["configuredBindPort"]);
  }

  // The list command's errors go through the generic text mapper, so an unknown connection is
  // "internal" here, where the two start commands answer "not_found" for the same message.
  auto unknown = answer(run(forwards_list_command(state_, "nope")), command_error_from_text);
  EXPECT_EQ(error_of(unknown).code, "internal");
  EXPECT_EQ(error_of(unknown).message, "Connection not found: nope");
}

TEST_F(ForwardStatusTest, ARemoteRuntimeShowsOnlyForItsOwnConnection) {
  // Both connections save a forward with the same id. The runtime map is keyed by forward id
  // alone, so only the connection id inside the runtime can tell the two rows apart.
  write_config(Json::array({profile("a", *host_, Json::array({forward_def("rem", "remote", "127.0.0.1", 0, "x", 1)})),
                            profile("b", *host_, Json::array({forward_def("rem", "remote", "127.0.0.1", 0, "x", 1)}))}));
  // The live port 4242 differs from the saved 0, which shows which of the two a row reports. The
  // last argument is the client handle, null because no session is connected in this test.
  auto runtime = std::make_shared<RemoteForwardRuntime>("rem", "a", "127.0.0.1", 4242, "x", 1, nullptr, nullptr);
  runtime->counters.bytes_up->store(7);
  // State and runtime are passed as parameters because a coroutine copies those into its frame;
  // captures would stay in the lambda object, which would then have to outlive the coroutine.
  run_void([](std::shared_ptr<app::AppState> s, std::shared_ptr<RemoteForwardRuntime> r) -> asio::awaitable<void> {
    auto map = co_await s->remote_forwards.lock();
    (*map)["rem"] = r;
  }(state_, runtime));
  auto a = row("a", "rem");
  EXPECT_EQ(a["status"], "active");
  EXPECT_EQ(a["bindPort"], 4242);
  EXPECT_EQ(a["configuredBindPort"], 0);
  EXPECT_EQ(a["bytesUp"], 7);
  EXPECT_EQ(a["label"], "remote 127.0.0.1:4242 \u2192 x:1");
  auto b = row("b", "rem");
  EXPECT_EQ(b["status"], "stopped");
  EXPECT_EQ(b["bindPort"], 0);
  // By id it is found whatever its connection; stopping it takes it out.
  EXPECT_TRUE(exists("rem"));
  // A successful stop has no value, which answer() turns into JSON null; a failed one would be
  // reported inside value_of.
  EXPECT_TRUE(value_of(call_tunnel_stop("rem")).is_null());
  EXPECT_FALSE(exists("rem"));
  // The test's own shared_ptr keeps the runtime readable after the map has dropped it.
  EXPECT_TRUE(runtime->stopping.load());
}

// Takes state and id by value since it is spawned detached and may outlast the caller's
// expression. The flag must live until the stop ends; it is set only after stop_tunnel has fully
// finished.
asio::awaitable<void> stop_and_mark(std::shared_ptr<app::AppState> state, std::string id, bool* stopped) {
  auto stop = stop_tunnel(state, id);
  (void)co_await std::move(stop);
  *stopped = true;
}

TEST_F(ForwardStatusTest, TunnelExistsTurnsFalseAtRemovalBeforeTheStopEnds) {
  write_config(Json::array({profile("c1", *host_)}));
  connect("c1");
  // The runtime needs the session's real client handle, so that the lock held below is the very
  // one its stop waits for.
  auto session = run(session::lookup_session(state_->sessions, "c1"));
  ASSERT_TRUE(session) << session.error();
  // A remote runtime's stop ends with a cancel request, which waits for the client handle.
  auto runtime = std::make_shared<RemoteForwardRuntime>("r", "c1", "127.0.0.1", 1, "x", 1, nullptr, session->client);
  run_void([](std::shared_ptr<app::AppState> s, std::shared_ptr<RemoteForwardRuntime> r) -> asio::awaitable<void> {
    auto map = co_await s->remote_forwards.lock();
    (*map)["r"] = r;
  }(state_, runtime));
  EXPECT_TRUE(exists("r"));
  bool stopped = false;
  bool seen_gone = false;
  support::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Taken before the stop is spawned; otherwise the stop could finish first and the moment
    // between removal and completion would never be seen.
    auto held = co_await session->client->lock.lock();
    asio::co_spawn(ex, stop_and_mark(state_, "r", &stopped), asio::detached);
    // At most 500 pauses of 10 ms, about five seconds, before the test gives up on the removal.
    for (int i = 0; i < 500; ++i) {
      auto probe = tunnel_exists(state_, "r");
      if (auto answered = co_await std::move(probe); !answered) {
        seen_gone = true;
        break;
      }
      asio::steady_timer pause(ex, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Must be checked before the release: the id is already gone while the stop is still waiting
    // for the client lock.
    EXPECT_FALSE(stopped);
    held.release();
  });
  EXPECT_TRUE(seen_gone);
  // Relies on run_async returning only once the detached stop has ended too.
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(runtime->stopping.load());
}

TEST_F(ForwardStatusTest, ForwardStartAnswers) {
  // "idle" is saved but never connected, which separates a missing session from an unknown
  // connection such as "nope".
  write_config(Json::array({profile("c1", *host_, definitions()), profile("idle", *host_, definitions())}));
  connect("c1");
  struct Case {
    const char* connection;
    const char* forward;
    const char* code;
    const char* message;
  };
  // The " loc" case shows that forward ids are matched exactly, without trimming.
  const Case cases[] = {
      {"c1", "open", "EINVAL", "Local forwards must bind a loopback address"},
      {"c1", "upper", "EINVAL", "Local forwards must bind a loopback address"},
      {"c1", "second", "EINVAL", "Local forwards must bind a loopback address"},
      {"c1", "odd", "EINVAL", "Unsupported forward type: tunnel"},
      {"c1", "missing", "not_found", "Forward definition not found"},
      {"c1", " loc", "not_found", "Forward definition not found"},
      {"nope", "loc", "not_found", "Connection not found: nope"},
      {"idle", "loc", "not_found", "SSH connection not found"},
  };
  for (const auto& c : cases) {
    auto r = call_forward_start(c.connection, c.forward);
    EXPECT_EQ(error_of(r).code, c.code) << c.connection << "/" << c.forward;
    EXPECT_EQ(error_of(r).message, c.message) << c.connection << "/" << c.forward;
  }
  EXPECT_EQ(listener_count(), 0u);
  // A refused start leaves the row as it was, "stopped" and not failed.
  EXPECT_EQ(row("c1", "upper")["status"], "stopped");
}

TEST_F(ForwardStatusTest, TunnelStartAnswers) {
  Json defs = definitions();
  // Needs a nonzero port, so that the requested, saved and bound ports can be compared as one
  // number.
  defs.push_back(forward_def("fixed", "local", "127.0.0.1", support::free_port(), "127.0.0.1", 22));
  write_config(Json::array({profile("c1", *host_, defs)}));
  connect("c1");
  const std::uint16_t fixed = defs.back()["bindPort"];
  struct Case {
    std::uint16_t local;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> forward;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {0, " \t ", 22, std::nullopt, "validation", "Remote host must not be empty"},
      {0, "127.0.0.1", 0, std::nullopt, "validation", "Port must be between 1 and 65535"},
      {0, "127.0.0.1", 80, "rem", "forward", "This forward definition is not a loopback local tunnel"},
      {0, "127.0.0.1", 5432, "open", "forward", "This forward definition is not a loopback local tunnel"},
      {0, "127.0.0.1", 22, "upper", "forward", "This forward definition is not a loopback local tunnel"},
      {1, "127.0.0.1", 22, "loc", "forward", "Forward runtime parameters do not match its saved definition"},
      {0, "localhost", 22, "loc", "forward", "Forward runtime parameters do not match its saved definition"},
      {0, "127.0.0.1", 23, "loc", "forward", "Forward runtime parameters do not match its saved definition"},
      {0, "127.0.0.1", 22, "missing", "not_found", "Forward definition not found"},
  };
  for (const auto& c : cases) {
    auto r = call_tunnel_start("c1", c.local, c.host, c.port, c.forward);
    EXPECT_EQ(error_of(r).code, c.code) << c.message;
    EXPECT_EQ(error_of(r).message, c.message);
  }
  auto unknown = call_tunnel_start("nope", 0, "127.0.0.1", 22, std::string("loc"));
  EXPECT_EQ(error_of(unknown).code, "not_found");
  EXPECT_EQ(error_of(unknown).message, "Connection not found: nope");
  EXPECT_EQ(listener_count(), 0u);

  // A saved definition started through the command keeps its id; a second start is refused
  // while forward_start answers the running forward's view.
  auto started = value_of(call_tunnel_start("c1", fixed, " 127.0.0.1 ", 22, std::string("fixed")));
  // The padded host was accepted as equal to the saved one, so it is trimmed before the
  // comparison.
  EXPECT_EQ(started, (Json{{"id", "fixed"}, {"local_port", fixed}}));
  auto again = call_tunnel_start("c1", fixed, "127.0.0.1", 22, std::string("fixed"));
  EXPECT_EQ(error_of(again).code, "forward");
  EXPECT_EQ(error_of(again).message, "Forward is already active");
  auto view = value_of(call_forward_start("c1", "fixed"));
  EXPECT_EQ(view["status"], "active");
  EXPECT_EQ(view["bindPort"], fixed);
  // Neither the refused second start nor the repeated forward_start added a listener.
  EXPECT_EQ(listener_count(), 1u);
}

}  // namespace
}  // namespace otl::forward::testing
