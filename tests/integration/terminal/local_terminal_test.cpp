// Local terminals: real shells on real pseudo-terminals, under a temporary HOME and SHELL.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "otl/app/app.hpp"
#include "otl/terminal/local.hpp"
#include "otl/test/app_driver.hpp"
#include "terminal_fixture.hpp"

namespace otl::terminal::testing {
namespace {

// Runs real shells on pseudo-terminals and checks what reaches the page: output bytes on one
// channel, control messages on another, both recorded by a shared sink under the channel's id. A
// test opens a terminal, types into its writer as a user would, then waits for the closing message
// before comparing the control messages in order. The registry inside the shared state decides
// which terminals still exist, so tests look there for leftovers and take entries out of it to
// close them. The environment must be set before the first open, and teardown closes whatever is
// still registered.
class LocalTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    // A plain prompt keeps the output easy to read; ENV is read by an interactive sh.
    std::ofstream(home_ / ".profile") << "PS1='$ '\n";
    state_ = std::make_shared<app::AppState>();
    sink_ = std::make_shared<PageSink>();
  }
  void TearDown() override {
    // Every shell a test started ends with it.
    close_all();
  }

  // Both channels feed the same sink and differ only by id, so a test with several terminals must
  // give each its own pair. A failed open is recorded without stopping the test and yields an
  // empty result.
  TerminalOpenResult open(std::uint32_t data_id, std::uint32_t control_id) {
    auto opened = open_local_terminal(state_, 80, 24, std::make_shared<Channel>(sink_, data_id),
                                      std::make_shared<Channel>(sink_, control_id));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : TerminalOpenResult{};
  }
  // Writes straight to the terminal's descriptor, bypassing the write command, and expects a
  // single write to take the whole text. A failed assertion here returns from this helper only;
  // the calling test runs on.
  void type(const std::string& id, const std::string& text) {
    auto t = find_open_local_terminal(*state_, id);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->writer.with([&](Fd& fd) { ASSERT_EQ(::write(fd.get(), text.data(), text.size()), (ssize_t)text.size()); }));
  }
  void close_all() {
    app::LocalTerminalRegistry taken;
    // The entries are swapped out under the lock, which is released at the end of this statement,
    // so the closes below run without holding it.
    if (auto g = state_->local_terminals.lock()) taken.swap(**g);
    for (auto& [id, e] : taken) {
      if (e.open) e.open->close(kTerminalClosed, true);
    }
  }
  std::size_t entries() {
    auto g = state_->local_terminals.lock();
    return g ? (**g).size() : 0;
  }
  std::vector<Json> controls(std::uint32_t id) {
    std::vector<Json> out;
    for (auto& c : sink_->controls(id)) out.push_back(c.json);
    return out;
  }
  static Json closed(const std::string& id, const std::string& message) {
    return Json{{"type", "closed"}, {"terminalId", id}, {"reason", "local"}, {"message", message}};
  }
  // A process that is gone or only a zombie waiting for its reaper.
  static bool gone(pid_t pid) {
    // Up to 1000 tries 10 ms apart, so a process that survives is reported after roughly ten
    // seconds.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      // The process name stands in parentheses and may itself hold a ')', so the last one is the
      // anchor. In "42 (sh) Z 1" it is at index 6 and the state letter at index 8.
      auto close = line.rfind(')');
      if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Starts a foreground child of the shell and answers its pid.
  pid_t start_child(const std::string& id, std::uint32_t data_id) {
    // The single quotes leave $$ to the inner sh, and exec keeps its pid, so the number printed is
    // the pid of the sleep.
    type(id, "sh -c 'echo CHILD=$$.; exec sleep 1000'\n");
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out = sink_->bytes(data_id);
      // The echo of the typed line holds "CHILD=$$." and not a number; the output does.
      auto at = out.rfind("CHILD=");
      return at != std::string::npos && at + 6 < out.size() && std::isdigit(static_cast<unsigned char>(out[at + 6]));
    }));
    auto at = out.rfind("CHILD=");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(out.substr(at + 6)));
  }

  // Polls (bounded, as a guard against a hang) until pred holds.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 30s) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check catches a condition that came true during the final sleep.
    return pred();
  }
  bool output_has(std::uint32_t id, const std::string& text) {
    return eventually([&] { return sink_->bytes(id).find(text) != std::string::npos; }, 10s);
  }

  support::TempDir home_{"otl-local-term-"};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<PageSink> sink_;
};

TEST_F(LocalTerminalTest, ExitTypedInTheShellReportsTheExitThenClosed) {
  auto r = open(1, 2);
  EXPECT_TRUE(r.terminal_id.starts_with("local-"));
  EXPECT_EQ(r.shell, "sh");
  // A bare cd goes to HOME, so pwd shows that the shell got the temporary one. The echoed line
  // holds $TERM and not its value, so a match on the value comes from the shell's output.
  type(r.terminal_id, "cd; pwd; echo $TERM; exit\n");
  ASSERT_TRUE(sink_->wait_closed(2));
  auto got = controls(2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Json{{"type", "started"}, {"terminalId", r.terminal_id}}));
  EXPECT_EQ(got[1], (Json{{"type", "exit"}, {"terminalId", r.terminal_id}, {"code", 0}, {"signal", nullptr}}));
  EXPECT_EQ(got[2], closed(r.terminal_id, "The local shell exited"));
  EXPECT_EQ(entries(), 0u);
  EXPECT_FALSE(find_open_local_terminal(*state_, r.terminal_id));
  EXPECT_TRUE(output_has(1, "xterm-256color"));
  EXPECT_NE(sink_->bytes(1).find(home_.path().string()), std::string::npos);
}

TEST_F(LocalTerminalTest, ASignalledShellReportsCodeOneAndTheSignalText) {
  auto r = open(1, 2);
  // An interactive shell may ignore TERM, so KILL follows to make sure it ends; either signal's
  // text is accepted below.
  type(r.terminal_id, "kill -TERM $$; kill -KILL $$\n");
  ASSERT_TRUE(sink_->wait_closed(2));
  auto got = controls(2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["code"], 1);
  EXPECT_TRUE(got[1]["signal"] == "Killed" || got[1]["signal"] == "Terminated") << got[1].dump();
}

TEST_F(LocalTerminalTest, CloseSendsOneClosedNoExitAndEndsTheShellsChild) {
  auto r = open(1, 2);
  pid_t child = start_child(r.terminal_id, 1);
  ASSERT_GT(child, 0);
  std::shared_ptr<LocalTerminal> t;
  {
    auto g = state_->local_terminals.lock();
    ASSERT_TRUE(g);
    // The pointer is copied before the erase so that the terminal outlives its entry and can be
    // closed twice.
    t = std::static_pointer_cast<LocalTerminal>((**g)[r.terminal_id].open);
    (**g).erase(r.terminal_id);
  }
  close_local_terminal(*t, kTerminalClosed, true);
  close_local_terminal(*t, kTerminalClosed, true);  // a second close sends nothing more
  EXPECT_TRUE(gone(child));
  std::this_thread::sleep_for(200ms);  // room for a wrong late message
  auto got = controls(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], closed(r.terminal_id, "Terminal closed"));
}

TEST_F(LocalTerminalTest, ExitHandlerKillsEveryShellWithoutWaiting) {
  auto a = open(1, 2);
  auto b = open(3, 4);
  EXPECT_NE(a.terminal_id, b.terminal_id);
  pid_t child_a = start_child(a.terminal_id, 1);
  pid_t child_b = start_child(b.terminal_id, 3);
  app::App app;
  app.manage(state_);
  app::handle_run_event(app, RunEvent::exit);
  // Nothing polls here: the registry must be empty and both closing messages sent by the time the
  // handler returns.
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(controls(2).back(), closed(a.terminal_id, "Application is closing local terminals"));
  EXPECT_EQ(controls(4).back(), closed(b.terminal_id, "Application is closing local terminals"));
  EXPECT_TRUE(gone(child_a));
  EXPECT_TRUE(gone(child_b));
}

TEST_F(LocalTerminalTest, NinthOpenIsRefusedAndItsNumberSkipped) {
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < 8; ++i) ids.push_back(open(10 + 2 * i, 11 + 2 * i).terminal_id);
  auto ninth = open_local_terminal(state_, 80, 24, std::make_shared<Channel>(sink_, 50), std::make_shared<Channel>(sink_, 51));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "validation: at most 8 local terminals can be open");
  close_all();
  auto next = open(60, 61);
  auto num = [](const std::string& id) { return std::stoul(id.substr(6)); };
  // The refused open uses up a number: if the eighth terminal were local-8, the next to succeed
  // would be local-10. Comparing the difference keeps the test independent of where the counter
  // started.
  EXPECT_EQ(num(next.terminal_id), num(ids.back()) + 2);
}

TEST_F(LocalTerminalTest, APageThatStopsTakingBytesHoldsTheShellBack) {
  constexpr std::size_t kWindow = 64 * 1024;
  auto r = open(1, 2);
  sink_->pause(kWindow);
  type(r.terminal_id, "stty -echo; head -c 20000000 /dev/zero | tr '\\0' x; echo; echo END.; exit\n");
  ASSERT_TRUE(eventually([&] { return sink_->held() >= kWindow; }));
  std::this_thread::sleep_for(300ms);  // the shell would run on here if nothing held it
  // One read beyond the window is allowed, since the window can fill partway through a chunk.
  EXPECT_LE(sink_->held(), kWindow + kLocalReadBytes);
  sink_->resume();
  ASSERT_TRUE(sink_->wait_closed(2, 120s));
  // A lower bound, because the prompt, the echoed command and END. add to the 20,000,000 x's.
  EXPECT_GE(sink_->bytes(1).size(), 20000000u);
  EXPECT_LE(sink_->largest_message(), kLocalReadBytes);
}

TEST_F(LocalTerminalTest, APageThatHasGoneKillsTheShell) {
  auto r = open(1, 2);
  sink_->refuse_bytes();
  // This command does not end the shell, so the closing message has to come from the refused
  // delivery.
  type(r.terminal_id, "echo hello\n");
  ASSERT_TRUE(sink_->wait_closed(2));
  EXPECT_EQ(controls(2).back(), closed(r.terminal_id, "The local shell exited"));
}

TEST_F(LocalTerminalTest, LocalTerminalOpenAnswersThroughTheDispatcher) {
  app::App app;
  app.manage(state_);
  // The numbers in the channel strings are the ids the sink records under: 901 for output, 902 for
  // control. Columns 0 and rows 5000 are clamped to 1 and 1000, which stty prints rows first, as
  // "1000 1".
  auto opened = support::call_on(
      app, "local_terminal_open",
      Json{{"cols", 0}, {"rows", 5000}, {"onData", "__CHANNEL__:901"}, {"onControl", "__CHANNEL__:902"}}, 30s, sink_);
  ASSERT_TRUE(opened.resolved) << opened.value;
  const auto& answer = opened.value;
  EXPECT_EQ(answer["cols"], 1);
  EXPECT_EQ(answer["rows"], 1000);
  EXPECT_EQ(answer["shell"], "sh");
  type(answer["terminalId"], "stty size; exit\n");
  ASSERT_TRUE(sink_->wait_closed(902));
  EXPECT_TRUE(output_has(901, "1000 1"));
}

}  // namespace
}  // namespace otl::terminal::testing
