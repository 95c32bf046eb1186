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
#include "otl/terminal/local.hpp"
#include "terminal_fixture.hpp"

namespace otl::terminal::testing {
namespace {

struct Settled {
  bool ok = false;
  Json value;  // the answer, or the rejection's error object
};

class Resolver : public InvokeResolver {
 public:
  void resolve(std::string text) override { promise_.set_value({true, std::move(text)}); }
  void reject(std::string text) override { promise_.set_value({false, std::move(text)}); }
  std::future<std::pair<bool, std::string>> future() { return promise_.get_future(); }

 private:
  std::promise<std::pair<bool, std::string>> promise_;
};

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

  // Fires the call as the page does and answers the future of its settlement.
  std::future<std::pair<bool, std::string>> fire(const std::string& command, const Json& body) {
    auto resolver = std::make_shared<Resolver>();
    auto settled = resolver->future();
    Invoke inv;
    inv.command = command;
    inv.body = body.dump();
    inv.resolver = resolver;
    inv.channels = sink_;
    inv.main_window = [] { return std::shared_ptr<WindowHandle>(); };
    EXPECT_TRUE(app::handle_invoke(app_, inv)) << command;
    return settled;
  }
  static Settled settle(std::future<std::pair<bool, std::string>>& pending) {
    if (pending.wait_for(60s) != std::future_status::ready) return Settled{false, "<not settled>"};
    auto [ok, text] = pending.get();
    return Settled{ok, Json::parse(text)};
  }
  Settled call(const std::string& command, const Json& body) {
    auto pending = fire(command, body);
    return settle(pending);
  }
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
      ASSERT_TRUE(resized.ok) << kind.name << " " << resized.value;
      EXPECT_EQ(resized.value.dump(), size.answer.dump()) << kind.name;
      ASSERT_TRUE(write(kind.terminal.id, "stty size\n").ok) << kind.name;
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
      ASSERT_TRUE(closed_call.ok) << t.id << " " << closed_call.value;
      EXPECT_EQ(closed_call.value, Json(nullptr));
    }
    std::this_thread::sleep_for(200ms);  // room for a wrong late message
    EXPECT_EQ(controls(t.page), (std::vector<Json>{started(t.id), closed(t.id, "local", "Terminal closed")})) << t.id;
  }
  EXPECT_EQ(registered_terminals(), 0u);
  EXPECT_EQ(call("terminal_close_all", Json::object()).value, Json(0));
}

}  // namespace
}  // namespace otl::terminal::testing
