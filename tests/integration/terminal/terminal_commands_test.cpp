// The commands that act on open terminals, remote and local, called through the dispatcher as
// the page calls them: real sshd hosts and real shells on pseudo-terminals under a temporary
// HOME.
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "otl/app/app.hpp"
#include "otl/test/app_driver.hpp"
#include "otl/terminal/local.hpp"
#include "terminal_fixture.hpp"

namespace otl::terminal::testing {
namespace {

using Settled = support::Answer;

class TerminalCommandsTest : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    std::ofstream(home_.path() / ".profile") << "PS1='$ '\n";
    app_.manage(state_);
  }
  void TearDown() override {
    (void)call("terminal_close_all", Json::object());
    TerminalTest::TearDown();
  }

  // Fires the call as the page does and answers its waiter.
  std::shared_ptr<support::Waiter> fire(const std::string& command, const Json& body) {
    return support::start_on(app_, command, body, 60s, sink_);
  }
  Settled call(const std::string& command, const Json& body) { return fire(command, body)->wait(); }
  Settled write(const std::string& id, const std::string& data) {
    return call("terminal_write", {{"terminalId", id}, {"data", data}});
  }
  Settled resize(const std::string& id, std::uint32_t cols, std::uint32_t rows) {
    return call("terminal_resize", {{"terminalId", id}, {"cols", cols}, {"rows", rows}});
  }
  static Json failure(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
  }

  // One open terminal of either kind with its page channels.
  struct Opened {
    std::string id;
    PageTerminal page;
  };
  Opened open_local() {
    auto page = page_terminal();
    auto r = open_local_terminal(state_, 80, 24, page.on_data, page.on_control);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return Opened{r ? r->terminal_id : "", page};
  }
  Opened open_remote(const std::string& conn) {
    auto page = page_terminal();
    auto r = open(conn, page);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return Opened{r ? r->terminal_id : "", page};
  }
  // A host whose shell is an interactive sh with a plain prompt.
  std::string interactive_host() {
    hosts_.push_back(scripted_host());
    script("PS1='$ ' exec /bin/sh -i");
    return connect(*hosts_.back());
  }
  // Polls (bounded, as a guard against a hang) until the terminal's output holds the text.
  bool output_has(const PageTerminal& page, const std::string& text, std::chrono::milliseconds bound = 30s) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (sink_->bytes(page.data_id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return sink_->bytes(page.data_id).find(text) != std::string::npos;
  }

  // A connection to a scripted host through two jump hosts.
  std::string connect_through_two_hops() {
    hosts_.push_back(std::make_unique<support::Sshd>());
    hosts_.push_back(std::make_unique<support::Sshd>());
    hosts_.push_back(scripted_host());
    const auto& target = *hosts_.back();
    session::ConnectRequest r;
    r.host = "127.0.0.1";
    r.port = target.port();
    r.username = target.user();
    r.auth_type = "password";
    r.password = target.password();
    for (std::size_t hop = hosts_.size() - 3; hop < hosts_.size() - 1; ++hop) {
      session::JumpConnect j;
      j.host = "127.0.0.1";
      j.port = hosts_[hop]->port();
      j.username = hosts_[hop]->user();
      j.auth_type = "password";
      j.password = hosts_[hop]->password();
      r.jump.push_back(j);
    }
    auto id = run(session::connect_session(ctx(), r, false));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  // A host that holds its sessions still, with one connection made before it froze.
  std::string frozen_host() {
    hosts_.push_back(scripted_host());
    auto conn = connect(*hosts_.back());
    hosts_.back()->freeze_sessions();
    return conn;
  }
  // Starts an open that waits on a frozen host; answers once its entry is registered.
  std::future<Result<TerminalOpenResult>> start_opening(const std::string& conn, const PageTerminal& page) {
    auto answer = std::make_shared<std::promise<Result<TerminalOpenResult>>>();
    auto pending = answer->get_future();
    auto body = [](std::shared_ptr<app::AppState> state, std::string conn, PageTerminal page,
                   std::shared_ptr<std::promise<Result<TerminalOpenResult>>> answer) -> asio::awaitable<void> {
      answer->set_value(co_await open_remote_terminal(state, conn, 80, 24, page.on_data, page.on_control));
    };
    const auto before = registered_terminals();
    asio::co_spawn(runtime().executor(), body(state_, conn, page, answer), asio::detached);
    for (int i = 0; i < 1000 && registered_terminals() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(registered_terminals(), before + 1);
    return pending;
  }

  support::TempDir home_{"otl-term-cmd-"};
  app::App app_;
  std::vector<std::unique_ptr<support::Sshd>> hosts_;
};

// Both kinds answer the clamped size and the shell sees it.
TEST_F(TerminalCommandsTest, ResizeClampsAndTheShellSeesTheSize) {
  auto conn = interactive_host();
  struct Kind {
    const char* name;
    Opened terminal;
  };
  Kind kinds[] = {{"remote", open_remote(conn)}, {"local", open_local()}};
  struct Size {
    std::uint32_t cols, rows;
    Json answer;
    const char* seen;  // what `stty size` prints: rows, then columns
  };
  const Size sizes[] = {
      {0, 2000, {{"cols", 1}, {"rows", 1000}}, "1000 1\r\n"},
      {5000, 0, {{"cols", 1000}, {"rows", 1}}, "1 1000\r\n"},
      {132, 43, {{"cols", 132}, {"rows", 43}}, "43 132\r\n"},
  };
  for (auto& kind : kinds) {
    for (const auto& size : sizes) {
      auto resized = resize(kind.terminal.id, size.cols, size.rows);
      ASSERT_TRUE(resized.resolved) << kind.name << " " << resized.value;
      EXPECT_EQ(resized.value.dump(), size.answer.dump()) << kind.name;
      ASSERT_TRUE(write(kind.terminal.id, "stty size\n").resolved) << kind.name;
      EXPECT_TRUE(output_has(kind.terminal.page, size.seen)) << kind.name << " " << size.seen << ": "
                                                             << sink_->bytes(kind.terminal.page.data_id);
    }
  }
}

// A second close finds nothing and sends nothing; the first sends the only `closed`.
TEST_F(TerminalCommandsTest, CloseTwiceClosesOnce) {
  auto conn = interactive_host();
  Opened terminals[] = {open_remote(conn), open_local()};
  for (const auto& t : terminals) {
    ASSERT_TRUE(output_has(t.page, "$ ")) << t.id;
    for (int round = 0; round < 2; ++round) {
      auto closed_call = call("terminal_close", {{"terminalId", t.id}});
      ASSERT_TRUE(closed_call.resolved) << t.id << " " << closed_call.value;
      EXPECT_EQ(closed_call.value, Json(nullptr));
    }
    std::this_thread::sleep_for(200ms);  // room for a wrong late message
    EXPECT_EQ(controls(t.page), (std::vector<Json>{started(t.id), closed(t.id, "local", "Terminal closed")})) << t.id;
  }
  EXPECT_EQ(registered_terminals(), 0u);
  EXPECT_EQ(call("terminal_close_all", Json::object()).value, Json(0));
}

// Every write and resize failure that a page can meet, with the path each id takes.
TEST_F(TerminalCommandsTest, WriteAndResizeFailures) {
  // A remote entry in the state terminal_open keeps while its channel opens.
  const std::string opening_remote = "term-opening";
  run([](std::shared_ptr<app::AppState> state, std::string id) -> asio::awaitable<void> {
    auto registry = co_await state->remote_terminals.lock();
    auto entry = std::make_shared<RemoteTerminalEntry>();
    entry->state = std::make_shared<OpenToken>();
    entry->connection_id = "c";
    (*registry)[id] = entry;
  }(state_, opening_remote));
  const std::string opening_local = "local-opening";
  if (auto g = state_->local_terminals.lock()) (**g)[opening_local] = app::LocalTerminalEntry{};
  // A local terminal whose shell has just ended: the waiter took the writer and the master
  // away and has not yet removed the entry.
  auto exited = open_local();
  auto terminal = find_open_local_terminal(*state_, exited.id);
  ASSERT_TRUE(terminal);
  terminal->writer.take();
  terminal->master.take();

  const Json remote_missing = failure("not_found", "Terminal not found or still opening");
  const Json local_missing = failure("not_found", "Local terminal not found or still opening");
  const Json closing = failure("not_found", "Local terminal is closing");
  struct Case {
    const char* what;
    std::string id;
    Json expect;  // for write and resize alike
  };
  const Case cases[] = {
      {"remote id still opening", opening_remote, remote_missing},
      {"local id still opening", opening_local, local_missing},
      {"unknown id of the remote form takes the local path", "term-999999", local_missing},
      {"unknown id", "nope", local_missing},
      {"local shell just exited", exited.id, closing},
  };
  for (const auto& c : cases) {
    auto written = write(c.id, "x");
    EXPECT_FALSE(written.resolved) << c.what;
    EXPECT_EQ(written.value, c.expect) << c.what;
    auto resized = resize(c.id, 80, 24);
    EXPECT_FALSE(resized.resolved) << c.what;
    EXPECT_EQ(resized.value, c.expect) << c.what;
  }
  // Once the waiter has removed the entry, the id is unknown.
  if (auto g = state_->local_terminals.lock()) (**g).erase(exited.id);
  EXPECT_EQ(write(exited.id, "x").value, local_missing);
  EXPECT_EQ(resize(exited.id, 80, 24).value, local_missing);
  terminal->close(kTerminalClosed, true);
}

// Closing an id whose channel is still opening answers at once and makes the open fail.
TEST_F(TerminalCommandsTest, CloseOfAnOpeningRemoteIdCancelsTheOpen) {
  auto conn = frozen_host();
  auto page = page_terminal();
  auto pending = start_opening(conn, page);
  std::string id;
  run([](std::shared_ptr<app::AppState> state, std::string* id) -> asio::awaitable<void> {
    auto registry = co_await state->remote_terminals.lock();
    if (!registry->empty()) *id = registry->begin()->first;
  }(state_, &id));
  ASSERT_FALSE(id.empty());
  auto closed_call = call("terminal_close", {{"terminalId", id}});
  EXPECT_TRUE(closed_call.resolved) << closed_call.value;
  EXPECT_EQ(closed_call.value, Json(nullptr));
  EXPECT_EQ(registered_terminals(), 0u);
  hosts_.back()->thaw_sessions();
  auto opened = pending.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "not_found: The terminal was closed while it was opening");
  EXPECT_TRUE(controls(page).empty());
}

// Close-all takes out open and opening entries of both kinds and counts them all.
TEST_F(TerminalCommandsTest, CloseAllCountsOpenOpeningAndLocalEntries) {
  auto conn = interactive_host();
  auto remote_a = open_remote(conn);
  auto remote_b = open_remote(conn);
  auto local = open_local();
  auto frozen = frozen_host();
  auto opening_page = page_terminal();
  auto pending = start_opening(frozen, opening_page);

  auto all = call("terminal_close_all", Json::object());
  ASSERT_TRUE(all.resolved) << all.value;
  EXPECT_EQ(all.value, Json(4));
  EXPECT_EQ(registered_terminals(), 0u);
  for (const auto* t : {&remote_a, &remote_b}) {
    EXPECT_EQ(controls(t->page), (std::vector<Json>{started(t->id), closed(t->id, "local", "Application is closing terminals")}));
  }
  EXPECT_EQ(controls(local.page),
            (std::vector<Json>{started(local.id), closed(local.id, "local", "Application is closing local terminals")}));
  hosts_.back()->thaw_sessions();
  auto opened = pending.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "not_found: The terminal was closed while it was opening");
  EXPECT_TRUE(controls(opening_page).empty()) << "the opening one never sends started";
  EXPECT_EQ(call("terminal_close_all", Json::object()).value, Json(0));
}

// Keystrokes fired through the dispatcher without awaiting, as the page sends them, reach the
// shell in the order they were sent, whatever the runtime's threads do with their tasks.
TEST_F(TerminalCommandsTest, WritesFiredWithoutAwaitingArriveInOrder) {
  constexpr int kWrites = 1000;
  // The shell stops echoing and copies its input back, so the output is the input.
  const std::string copy_input = "stty -echo; printf 'RE%sY\\n' AD; exec cat";
  struct Route {
    const char* what;
    std::function<std::string()> open;  // answers the terminal id
  };
  PageTerminal page;
  const Route routes[] = {
      {"remote",
       [&] {
         auto conn = interactive_host();
         script(copy_input);
         auto t = open_remote(conn);
         page = t.page;
         return t.id;
       }},
      {"remote through two jump hosts",
       [&] {
         auto conn = connect_through_two_hops();
         script(copy_input);
         auto t = open_remote(conn);
         page = t.page;
         return t.id;
       }},
      {"local",
       [&] {
         auto t = open_local();
         page = t.page;
         EXPECT_TRUE(write(t.id, copy_input + "\n").resolved);
         return t.id;
       }},
  };
  for (const auto& route : routes) {
    const std::string id = route.open();
    ASSERT_TRUE(output_has(page, "READY\r\n")) << route.what << ": " << sink_->bytes(page.data_id);
    std::vector<std::shared_ptr<support::Waiter>> pending;
    std::string expected;
    for (int i = 0; i < kWrites; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "w%04d\n", i);
      pending.push_back(fire("terminal_write", {{"terminalId", id}, {"data", line}}));
      expected += std::string(line, 5) + "\r\n";
    }
    for (auto& p : pending) {
      auto settled = p->wait();
      ASSERT_TRUE(settled.resolved) << route.what << " " << settled.value;
    }
    ASSERT_TRUE(output_has(page, "w0999\r\n", 60s)) << route.what;
    auto out = sink_->bytes(page.data_id);
    auto start = out.find("READY\r\n") + 7;
    EXPECT_EQ(out.substr(start), expected) << route.what;
    (void)call("terminal_close", {{"terminalId", id}});
  }
}

// Two terminals fed at once, each keystroke fired without awaiting and the two interleaved:
// each terminal's queue keeps its own order, and neither's writes leak into the other.
TEST_F(TerminalCommandsTest, InterleavedWritesToTwoTerminalsKeepEachOrder) {
  constexpr int kWrites = 500;
  const std::string copy_input = "stty -echo; printf 'RE%sY\\n' AD; exec cat";
  auto conn = interactive_host();
  script(copy_input);
  auto remote = open_remote(conn);
  auto local = open_local();
  ASSERT_TRUE(write(local.id, copy_input + "\n").resolved);
  for (const auto* t : {&remote, &local}) {
    ASSERT_TRUE(output_has(t->page, "READY\r\n")) << sink_->bytes(t->page.data_id);
  }
  std::vector<std::shared_ptr<support::Waiter>> pending;
  std::string expected_remote, expected_local;
  for (int i = 0; i < kWrites; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "r%04d\n", i);
    pending.push_back(fire("terminal_write", {{"terminalId", remote.id}, {"data", line}}));
    expected_remote += std::string(line, 5) + "\r\n";
    std::snprintf(line, sizeof line, "l%04d\n", i);
    pending.push_back(fire("terminal_write", {{"terminalId", local.id}, {"data", line}}));
    expected_local += std::string(line, 5) + "\r\n";
  }
  for (auto& p : pending) {
    auto settled = p->wait();
    ASSERT_TRUE(settled.resolved) << settled.value;
  }
  const std::pair<const PageTerminal*, std::string> checks[] = {{&remote.page, expected_remote},
                                                                {&local.page, expected_local}};
  for (const auto& [page, expected] : checks) {
    ASSERT_TRUE(output_has(*page, expected.substr(expected.size() - 7), 60s));
    auto out = sink_->bytes(page->data_id);
    EXPECT_EQ(out.substr(out.find("READY\r\n") + 7), expected);
  }
  (void)call("terminal_close", {{"terminalId", remote.id}});
  (void)call("terminal_close", {{"terminalId", local.id}});
}

}  // namespace
}  // namespace otl::terminal::testing
