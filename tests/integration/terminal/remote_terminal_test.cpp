#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "otl/app/app.hpp"
#include "otl/test/app_driver.hpp"
#include "terminal_fixture.hpp"

namespace otl::terminal::testing {
namespace {

// Resident memory of this process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What `seq 1 n` prints through a pseudo-terminal (output newlines become CR LF).
std::string seq_through_pty(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

// Starts a script so that the server sends the shell's exit status before its end-of-file: the
// shell leads its session, so its end hangs up the terminal, which would end a plain background
// child at once and let the end-of-file race the status. Ignoring the hang-up (the child inherits
// that) lets the child hold the terminal open until the server has reaped the shell, which is when
// the server sends the status. The wait is bounded.
std::string holding_terminal_until_reaped(const std::string& rest) {
  return "trap '' HUP; (i=0; while kill -0 $$ 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done) & " +
         rest;
}

TEST_F(TerminalTest, OutputArrivesBeforeTheExitStatusAndClosed) {
  auto host = scripted_host();
  script(holding_terminal_until_reaped("printf 'hello %s\\n' world; exit 3"));
  auto conn = connect(*host);
  auto page = page_terminal();
  auto opened = open(conn, page);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_ordered_json(*opened).dump(), R"({"terminalId":")" + opened->terminal_id + R"(","cols":80,"rows":24})");
  ASSERT_TRUE(sink_->wait_closed(page.control_id));
  const auto& id = opened->terminal_id;
  EXPECT_EQ(sink_->bytes(page.data_id), "hello world\r\n");
  EXPECT_EQ(controls(page), (std::vector<Json>{started(id), exited(id, 3, nullptr),
                                               closed(id, "remote", "The remote shell exited")}));
  // Every byte was on onData before the closing messages.
  for (const auto& c : sink_->controls(page.control_id)) {
    if (c.json["type"] != "started") EXPECT_EQ(c.bytes_before, 13u) << c.json;
  }
  EXPECT_EQ(registered_terminals(), 0u);
}

TEST_F(TerminalTest, KilledShellReportsTheSignal) {
  auto host = scripted_host();
  script(holding_terminal_until_reaped("kill -KILL $$"));
  auto conn = connect(*host);
  auto page = page_terminal();
  auto opened = open(conn, page);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(sink_->wait_closed(page.control_id));
  const auto& id = opened->terminal_id;
  EXPECT_EQ(controls(page), (std::vector<Json>{started(id), exited(id, nullptr, "KILL"),
                                               closed(id, "remote", "The remote shell exited")}));
}

TEST_F(TerminalTest, RefusedPseudoTerminalIsReportedAfterTheAnswer) {
  // (A Match block: the host's own "PermitTTY yes" comes first and would win.)
  auto host = scripted_host({"Match User " + std::string(support::kTestUser), "PermitTTY no"});
  script("echo should-not-run; sleep 5");
  auto conn = connect(*host);
  auto page = page_terminal();
  auto opened = open(conn, page);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(sink_->wait_closed(page.control_id));
  const auto& id = opened->terminal_id;
  const std::string text = "The server rejected the PTY or shell request";
  EXPECT_EQ(controls(page), (std::vector<Json>{started(id),
                                               Json{{"type", "error"}, {"terminalId", id}, {"code", "terminal"},
                                                    {"message", text}},
                                               closed(id, "rejected", text)}));
  EXPECT_EQ(registered_terminals(), 0u);
}

TEST_F(TerminalTest, SizeIsClampedAndReachesTheHost) {
  auto host = scripted_host();
  script("stty size");
  auto conn = connect(*host);
  struct Case {
    std::uint32_t cols, rows;
    const char* seen;  // stty prints rows then columns
  };
  const Case cases[] = {{0, 5000, "1000 1\r\n"}, {132, 43, "43 132\r\n"}, {1000, 1, "1 1000\r\n"}};
  for (const auto& c : cases) {
    auto page = page_terminal();
    auto opened = open(conn, page, c.cols, c.rows);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->cols, std::clamp<std::uint32_t>(c.cols, 1, 1000));
    EXPECT_EQ(opened->rows, std::clamp<std::uint32_t>(c.rows, 1, 1000));
    ASSERT_TRUE(sink_->wait_closed(page.control_id));
    EXPECT_EQ(sink_->bytes(page.data_id), c.seen) << c.cols << "x" << c.rows;
  }
}

TEST_F(TerminalTest, EightPerConnectionAndARefusedOpenUsesItsNumber) {
  auto host = scripted_host();
  script("exec sleep 60");
  auto first = connect(*host);
  auto second = connect(*host);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto opened = open(first, page_terminal());
    ASSERT_TRUE(opened) << opened.error();
    ids.push_back(opened->terminal_id);
  }
  auto ninth = open(first, page_terminal());
  ASSERT_FALSE(ninth);
  auto e = map_terminal_error(ninth.error());
  EXPECT_EQ(e.code, "validation");
  EXPECT_EQ(e.message, "each connection supports at most 8 terminals");
  EXPECT_EQ(registered_terminals(), 8u);

  auto other = open(second, page_terminal());
  ASSERT_TRUE(other) << other.error();
  const auto number = [](const std::string& id) { return std::stoull(id.substr(5)); };
  EXPECT_EQ(number(other->terminal_id), number(ids.back()) + 2);

  auto missing = open("conn-none", page_terminal());
  ASSERT_FALSE(missing);
  // The registry's coded text, kept as it is.
  EXPECT_EQ(missing.error(), session::kSessionNotFound);
  EXPECT_EQ(map_terminal_error(missing.error()).code, "not_found");
  EXPECT_EQ(map_terminal_error(missing.error()).message, "SSH connection not found");
}

TEST_F(TerminalTest, UnansweredChannelOpenTimesOutAndFreesItsSlot) {
  auto host = scripted_host();
  script("echo ready");
  auto conn = connect(*host);
  host->freeze_sessions();
  auto page = page_terminal();
  auto opened = open(conn, page);
  host->thaw_sessions();
  ASSERT_FALSE(opened);
  auto e = map_terminal_error(opened.error());
  EXPECT_EQ(e.code, "terminal");
  EXPECT_EQ(e.message, "Timed out opening the terminal channel (the server did not answer)");
  EXPECT_EQ(registered_terminals(), 0u);
  EXPECT_TRUE(controls(page).empty());

  // The handle's lock was let go: the next open works.
  auto again = page_terminal();
  auto next = open(conn, again);
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(sink_->wait_closed(again.control_id));
  EXPECT_EQ(sink_->bytes(again.data_id), "ready\r\n");
}

// While the channel open waits on a frozen host, something makes the open unwanted.
TEST_F(TerminalTest, OpenThatIsNoLongerWantedFails) {
  auto host = scripted_host();
  script("exec sleep 60");
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>(std::shared_ptr<app::AppState>, std::string conn, std::string other)> interfere;
  };
  const Case cases[] = {
      {"reconnect",
       [](std::shared_ptr<app::AppState> state, std::string conn, std::string other) -> asio::awaitable<void> {
         auto registry = co_await state->sessions.lock();
         auto replacement = (*registry)[other];
         (*registry)[conn] = replacement;
       }},
      {"closed while opening",
       [](std::shared_ptr<app::AppState> state, std::string, std::string) -> asio::awaitable<void> {
         auto registry = co_await state->remote_terminals.lock();
         for (auto it = registry->begin(); it != registry->end(); ++it) {
           if (auto token = it->second->opening()) {
             token->cancelled = true;
             registry->erase(it);
             break;
           }
         }
       }},
  };
  for (const auto& c : cases) {
    auto conn = connect(*host);
    auto other = connect(*host);
    host->freeze_sessions();
    auto page = page_terminal();
    auto answer = std::make_shared<std::promise<Result<TerminalOpenResult>>>();
    auto pending = answer->get_future();
    auto body = [](std::shared_ptr<app::AppState> state, std::string conn, PageTerminal page,
                   std::shared_ptr<std::promise<Result<TerminalOpenResult>>> answer) -> asio::awaitable<void> {
      answer->set_value(co_await open_remote_terminal(state, conn, 80, 24, page.on_data, page.on_control));
    };
    asio::co_spawn(runtime().executor(), body(state_, conn, page, answer), asio::detached);
    // Wait for the entry to be in place, then interfere.
    for (int i = 0; i < 500 && registered_terminals() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(registered_terminals(), 1u) << c.what;
    run(c.interfere(state_, conn, other));
    host->thaw_sessions();
    auto opened = pending.get();
    ASSERT_FALSE(opened) << c.what;
    auto e = map_terminal_error(opened.error());
    EXPECT_EQ(e.code, "not_found") << c.what;
    EXPECT_EQ(e.message, "The terminal was closed while it was opening") << c.what;
    EXPECT_EQ(registered_terminals(), 0u) << c.what;
    EXPECT_TRUE(controls(page).empty()) << c.what;
    TearDown();
  }
}

TEST_F(TerminalTest, SlowPageHoldsMemoryBoundedAndThenGetsEveryByteInOrder) {
  auto host = scripted_host();
  constexpr int kLines = 3000000;  // about 23 MB through the pseudo-terminal
  script("seq 1 " + std::to_string(kLines));
  auto conn = connect(*host);
  auto page = page_terminal();
  constexpr std::size_t kWindow = 1 << 20;
  sink_->pause(kWindow);
  [[maybe_unused]] const auto before = resident_bytes();
  auto opened = open(conn, page);
  ASSERT_TRUE(opened) << opened.error();
  // The page holds one window's worth and the host is made to wait; give it time to write on.
  std::this_thread::sleep_for(3s);
  const auto held = sink_->held();
  EXPECT_GE(held, kWindow);
  EXPECT_LT(held, kWindow + 2 * kDeliveryBytes);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed blocks resident in its quarantine, so there the resident figure
  // measures the sanitizer; the held-bytes bound above is checked in every build.
  EXPECT_LT(resident_bytes(), before + (32u << 20)) << "resident memory grew by " << (resident_bytes() - before);
#endif
  EXPECT_EQ(registered_terminals(), 1u);  // the shell is still writing

  sink_->resume();
  const auto expected = seq_through_pty(kLines);
  ASSERT_TRUE(sink_->wait_closed(page.control_id, 120s));
  const auto got = sink_->bytes(page.data_id);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_LE(sink_->largest_message(), kDeliveryBytes);
  auto last = controls(page).back();
  EXPECT_EQ(last, closed(opened->terminal_id, "remote", "The remote shell exited"));
}

TEST_F(TerminalTest, PageThatStopsTakingBytesEndsTheTerminalAsTransport) {
  auto host = scripted_host();
  script("exec seq 1 100000000");
  auto conn = connect(*host);
  auto page = page_terminal();
  sink_->refuse_bytes();
  auto opened = open(conn, page);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(sink_->wait_closed(page.control_id));
  const auto& id = opened->terminal_id;
  EXPECT_EQ(controls(page), (std::vector<Json>{started(id), closed(id, "transport", "The SSH transport closed")}));
  EXPECT_EQ(registered_terminals(), 0u);
}

TEST_F(TerminalTest, SessionTeardownEndsItsTerminals) {
  auto host = scripted_host();
  script("exec sleep 60");
  auto conn = connect(*host);
  auto a = page_terminal();
  auto b = page_terminal();
  auto first = open(conn, a);
  auto second = open(conn, b);
  ASSERT_TRUE(first && second);
  auto closed_session = run(session::close_session(ctx(), conn, session::ForgetActive::no));
  EXPECT_TRUE(closed_session) << closed_session.error();
  // The teardown waited for the closing messages.
  EXPECT_EQ(controls(a), (std::vector<Json>{started(first->terminal_id),
                                            closed(first->terminal_id, "local", "The SSH session ended")}));
  EXPECT_EQ(controls(b), (std::vector<Json>{started(second->terminal_id),
                                            closed(second->terminal_id, "local", "The SSH session ended")}));
  EXPECT_EQ(registered_terminals(), 0u);
}

// Output goes to the page from the connection's I/O thread, beside the task that closes: a
// teardown in the middle of a stream sends no byte after the terminal's `closed`, and what came
// before it is a whole prefix of the stream.
TEST_F(TerminalTest, TeardownMidStreamSendsNoOutputAfterClosed) {
  auto host = scripted_host();
  constexpr int kLines = 100000000;
  script("exec seq 1 " + std::to_string(kLines));
  auto conn = connect(*host);
  auto page = page_terminal();
  auto opened = open(conn, page);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(sink_->wait_bytes(page.data_id, 4u << 20));
  auto closed_session = run(session::close_session(ctx(), conn, session::ForgetActive::no));
  EXPECT_TRUE(closed_session) << closed_session.error();
  auto sent = sink_->controls(page.control_id);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().json, closed(opened->terminal_id, "local", "The SSH session ended"));
  const auto got = sink_->bytes(page.data_id);
  EXPECT_EQ(got.size(), sent.back().bytes_before) << "output arrived after closed";
  const auto lines = std::count(got.begin(), got.end(), '\n');
  EXPECT_EQ(got.substr(0, got.rfind('\n') + 1), seq_through_pty(static_cast<int>(lines)));
}

// The shell exits at once while the teardown's terminal step closes it: whichever removes the
// entry first sends the only `closed`, and nothing follows it.
TEST_F(TerminalTest, ExitRacingTheCloseGivesExactlyOneClosed) {
  auto host = scripted_host();
  script("printf x; exit 0");
  auto conn = connect(*host);
  std::vector<std::pair<PageTerminal, std::string>> opened;
  for (int round = 0; round < 24; ++round) {
    auto page = page_terminal();
    auto r = open(conn, page);
    ASSERT_TRUE(r) << r.error();
    if (round % 3) std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    run(close_connection_terminals(state_, conn));
    opened.emplace_back(page, r->terminal_id);
  }
  int by_close = 0, by_pump = 0;
  for (auto& [page, id] : opened) {
    ASSERT_TRUE(sink_->wait_closed(page.control_id));
    auto got = controls(page);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), started(id));
    EXPECT_EQ(got.back()["type"], "closed") << got.back();
    int closes = 0;
    for (auto& c : got) closes += c["type"] == "closed";
    EXPECT_EQ(closes, 1);
    if (got.back()["reason"] == "local") {
      ++by_close;
      EXPECT_EQ(got.size(), 2u) << "no exit after a close";
    } else {
      ++by_pump;
      EXPECT_EQ(got.back(), closed(id, "remote", "The remote shell exited"));
    }
  }
  EXPECT_EQ(registered_terminals(), 0u);
  // Nothing arrives late.
  std::this_thread::sleep_for(200ms);
  for (auto& [page, id] : opened) EXPECT_EQ(controls(page).back()["type"], "closed");
  RecordProperty("closed_by_teardown", by_close);
  RecordProperty("closed_by_pump", by_pump);
}

// The command through the dispatcher: its answer and a mapped failure.
TEST_F(TerminalTest, TerminalOpenCommandAnswersThroughTheDispatcher) {
  auto host = scripted_host();
  script("echo hi");
  auto conn = connect(*host);
  app::App app;
  app.manage(state_);
  auto call = [&](const Json& body) { return support::call_on(app, "terminal_open", body, 30s, sink_); };
  auto ok = call(Json{{"connectionId", conn}, {"cols", 0}, {"rows", 5000}, {"onData", "__CHANNEL__:901"},
                      {"onControl", "__CHANNEL__:902"}});
  ASSERT_TRUE(ok.resolved) << ok.value;
  const auto& answer = ok.value;
  EXPECT_EQ(answer["cols"], 1);
  EXPECT_EQ(answer["rows"], 1000);
  EXPECT_EQ(answer.size(), 3u);
  ASSERT_TRUE(sink_->wait_closed(902));
  EXPECT_EQ(sink_->bytes(901), "hi\r\n");

  auto missing = call(Json{{"connectionId", "nope"}, {"cols", 80}, {"rows", 24}, {"onData", "__CHANNEL__:903"},
                           {"onControl", "__CHANNEL__:904"}});
  ASSERT_FALSE(missing.resolved);
  EXPECT_EQ(missing.value, (Json{{"code", "not_found"}, {"message", "SSH connection not found"}}));
}

}  // namespace
}  // namespace otl::terminal::testing
