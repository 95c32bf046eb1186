// Saved forwards coming back after a connect, against a real sshd.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "forward_fixture.hpp"
#include "otl/forward/restore.hpp"
#include "otl/session/commands.hpp"

namespace otl::forward::testing {
namespace {

// Connects profiles that ask for their forwards back and checks what the background restore leaves
// behind. An entry in connect_generations marks a connection whose restore is still going, so a
// test waits for that entry to vanish before it looks at rows, recorded errors or the number of
// listeners. The last test steps in below that level: it sets the generation itself, runs the
// restore directly and holds the forward lock to fix the order in which restore and teardown get
// their turn.
class RestoreTest : public ForwardTest {
 protected:
  static void SetUpTestSuite() { host_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static Json restoring(const std::string& id, Json forwards, bool enabled = true) {
    auto p = profile(id, *host_, std::move(forwards));
    p["restoreForwards"] = enabled;
    return p;
  }
  // A failed assertion here ends only this helper; the test is marked failed but its body runs on.
  void connect_restoring(const std::string& id) {
    session::ConnectRequest request;
    request.connection_id = id;
    auto connected = run(session::connect_and_restore_forwards(app::session_context(state_), request));
    ASSERT_TRUE(connected) << connected.error();
  }
  // The guard is a temporary that lives to the end of the expression, so the lookup runs under the
  // lock and nothing is held on return.
  bool generation_pending(const std::string& id) { return (**state_->connect_generations.lock()).contains(id); }
  // Waits (bounded) until the connection's restore has ended.
  bool restore_ended(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      if (!generation_pending(id)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  static support::Sshd* host_;
};
support::Sshd* RestoreTest::host_ = nullptr;

TEST_F(RestoreTest, NothingRunsWhenOffOrEmpty) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array(
      {restoring("off", Json::array({forward_def("f", "local", "127.0.0.1", 0, "127.0.0.1", echo.port())}), false),
       restoring("empty", Json::array())}));
  connect_restoring("off");
  connect_restoring("empty");
  // Asked without a wait: a restore that is off or has no definitions must leave no entry by the
  // time the connect returns.
  EXPECT_FALSE(generation_pending("off"));
  EXPECT_FALSE(generation_pending("empty"));
  EXPECT_EQ(row("off", "f")["status"], "stopped");
  EXPECT_EQ(listener_count(), 0u);
}

TEST_F(RestoreTest, AFailureIsRecordedAndTheRestStart) {
  TcpServer echo(TcpServer::echo());
  // Keeps its port for the whole test, so "two" cannot bind on either connect, while "three",
  // saved after it, still gets its turn.
  TcpServer busy(TcpServer::echo());
  write_config(Json::array({restoring(
      "c1", Json::array({forward_def("one", "local", "127.0.0.1", 0, "127.0.0.1", echo.port()),
                         forward_def("two", "local", "127.0.0.1", busy.port(), "127.0.0.1", echo.port()),
                         forward_def("three", "dynamic", "", 0, "", 0)}))}));
  connect_restoring("c1");
  ASSERT_TRUE(restore_ended("c1"));
  EXPECT_EQ(row("c1", "one")["status"], "active");
  EXPECT_EQ(row("c1", "two")["status"], "stopped");
  EXPECT_EQ(row("c1", "three")["status"], "active");
  auto recorded = find_forward_error(*state_, "two");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->code, "forward");
  EXPECT_EQ(recorded->message, "Could not bind loopback tunnel: Address already in use");
  // A local forward's recorded error is not shown.
  EXPECT_TRUE(row("c1", "two")["error"].is_null());
  EXPECT_FALSE(find_forward_error(*state_, "one"));

  // A second connect of the live session finds the forwards running.
  connect_restoring("c1");
  ASSERT_TRUE(restore_ended("c1"));
  // Just "one" and "three": the running forwards are not doubled by the second restore.
  EXPECT_EQ(listener_count(), 2u);
  EXPECT_FALSE(find_forward_error(*state_, "one"));
}

// State and definitions are taken by value because the coroutine is spawned detached and goes on
// after the spawning expression; only done points outside and must outlive it.
asio::awaitable<void> restore_and_mark(std::shared_ptr<app::AppState> state, std::vector<store::ForwardDefinition> defs,
                                       bool* done) {
  auto restore = restore_saved_forwards(state, "c1", defs, 41, app::session_closer(state));
  co_await std::move(restore);
  *done = true;
}

asio::awaitable<void> close_and_mark(std::shared_ptr<app::AppState> state, bool* done) {
  auto close = session::close_session(app::session_context(state), "c1", session::ForgetActive::no);
  (void)co_await std::move(close);
  *done = true;
}

TEST_F(RestoreTest, ADisconnectStopsTheRestoreBeforeTheNextDefinition) {
  TcpServer echo(TcpServer::echo());
  Json forwards = Json::array({forward_def("one", "local", "127.0.0.1", 0, "127.0.0.1", echo.port()),
                               forward_def("two", "local", "127.0.0.1", 0, "127.0.0.1", echo.port()),
                               forward_def("three", "local", "127.0.0.1", 0, "127.0.0.1", echo.port())});
  write_config(Json::array({restoring("c1", forwards)}));
  connect("c1");
  // The definitions are read from the same JSON that was saved. The generation entered by hand is
  // 41, the number restore_and_mark passes; change them together.
  std::vector<store::ForwardDefinition> defs;
  for (auto& f : forwards) defs.push_back(*json::read_document<store::ForwardDefinition>(f.dump()));
  (**state_->connect_generations.lock())["c1"] = 41;

  bool restored = false;
  bool closed = false;
  support::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The first start queues behind this hold of the forward lock, the teardown behind it.
    auto held = co_await state_->forward_lock.lock();
    asio::co_spawn(ex, restore_and_mark(state_, defs, &restored), asio::detached);
    // Waits up to 400 x 10 ms = 4 s for the restore to queue before the teardown is spawned;
    // otherwise the teardown could get the lock first. The timer suspends this coroutine, which
    // lets the spawned one run.
    for (int i = 0; i < 400 && state_->forward_lock.waiting() < 1; ++i) {
      asio::steady_timer pause(ex, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    asio::co_spawn(ex, close_and_mark(state_, &closed), asio::detached);
    for (int i = 0; i < 400 && state_->forward_lock.waiting() < 2; ++i) {
      asio::steady_timer pause(ex, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(state_->forward_lock.waiting(), 2u);
    // Releasing sets the queue moving: the start of "one" first, then the teardown.
    held.release();
  });
  EXPECT_TRUE(restored);
  EXPECT_TRUE(closed);
  // The first started and went with the session. The second may have begun before the
  // teardown took the generation (it then fails for want of the session); the third never.
  EXPECT_EQ(listener_count(), 0u);
  EXPECT_FALSE(find_forward_error(*state_, "one"));
  if (auto two = find_forward_error(*state_, "two")) {
    EXPECT_EQ(two->code, "forward");
    EXPECT_EQ(two->message, "SSH connection not found");
  }
  EXPECT_FALSE(find_forward_error(*state_, "three"));
  EXPECT_FALSE(generation_pending("c1"));
}

}  // namespace
}  // namespace otl::forward::testing
