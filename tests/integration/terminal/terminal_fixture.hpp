#pragma once
// Remote terminals against real sshd test hosts: the program's real AppState and session
// context, and a page stand-in that records what each channel received and can stop taking
// bytes (its byte window stays full) or refuse them (the page has gone).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "otl/session/host_key_pin.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/json.hpp"
#include "otl/session/connect.hpp"
#include "otl/session/teardown.hpp"
#include "otl/terminal/remote.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sessions.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace otl::terminal::testing {

namespace support = otl::test::support;
using json::Json;
using namespace std::chrono_literals;

// The page as the terminal sees it. Each channel id keeps its messages; a control message
// also records how many output bytes had arrived before it.
class PageSink : public ChannelSink {
 public:
  struct Control {
    Json json;
    std::size_t bytes_before = 0;
  };

  bool send(std::uint32_t id, ChannelMessage message) override {
    std::function<void()> none;
    std::lock_guard lock(m_);
    if (message.kind == ChannelMessage::Kind::bytes) {
      if (refuse_bytes_) return false;
      bytes_[id] += message.data;
      ++messages_[id];
      largest_ = std::max(largest_, message.data.size());
      if (paused_) held_ += message.data.size();
    } else if (message.kind == ChannelMessage::Kind::json) {
      controls_[id].push_back(Control{Json::parse(message.data), total_bytes()});
    }
    cv_.notify_all();
    return true;
  }
  void when_room(std::uint32_t, std::function<void()> ready) override {
    {
      std::lock_guard lock(m_);
      if (paused_ && held_ >= window_) {
        waiters_.push_back(std::move(ready));
        return;
      }
    }
    ready();
  }

  // Bytes sent from now on stay "in the page" until resume(); the window is `window` bytes.
  void pause(std::size_t window) {
    std::lock_guard lock(m_);
    paused_ = true;
    window_ = window;
    held_ = 0;
  }
  void resume() {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(m_);
      paused_ = false;
      held_ = 0;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w();
  }
  void refuse_bytes() {
    std::lock_guard lock(m_);
    refuse_bytes_ = true;
  }

  std::string bytes(std::uint32_t id) {
    std::lock_guard lock(m_);
    return bytes_[id];
  }
  std::size_t held() {
    std::lock_guard lock(m_);
    return held_;
  }
  std::size_t largest_message() {
    std::lock_guard lock(m_);
    return largest_;
  }
  std::vector<Control> controls(std::uint32_t id) {
    std::lock_guard lock(m_);
    return controls_[id];
  }
  // Waits (bounded, as a guard against a hang) until pred holds under the sink's lock.
  bool wait(std::function<bool()> pred, std::chrono::milliseconds bound = 30s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, pred);
  }
  bool wait_closed(std::uint32_t control_id, std::chrono::milliseconds bound = 30s) {
    return wait([&] {
      for (const auto& c : controls_[control_id]) {
        if (c.json["type"] == "closed") return true;
      }
      return false;
    }, bound);
  }
  bool wait_bytes(std::uint32_t id, std::size_t n, std::chrono::milliseconds bound = 60s) {
    return wait([&] { return bytes_[id].size() >= n; }, bound);
  }

 private:
  std::size_t total_bytes() const {
    std::size_t n = 0;
    for (const auto& [id, b] : bytes_) n += b.size();
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::string> bytes_;
  std::map<std::uint32_t, std::size_t> messages_;
  std::map<std::uint32_t, std::vector<Control>> controls_;
  std::size_t largest_ = 0;
  bool paused_ = false;
  bool refuse_bytes_ = false;
  std::size_t window_ = 0;
  std::size_t held_ = 0;
  std::vector<std::function<void()>> waiters_;
};

// One terminal's two channels on the shared sink.
struct PageTerminal {
  std::shared_ptr<Channel> on_data;
  std::shared_ptr<Channel> on_control;
  std::uint32_t data_id;
  std::uint32_t control_id;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::set_pin_store(std::make_shared<support::MemoryPinStore>());
    state_ = std::make_shared<app::AppState>();
    ::unsetenv("SSH_AUTH_SOCK");
    support::chown_to_test_user(scripts_.path());
    ::chmod(scripts_.path().c_str(), 0755);
  }
  void TearDown() override {
    support::close_all_sessions(state_);
  }

  session::SessionContext ctx() { return app::session_context(state_); }

  // A host whose every shell runs the script (rewritten by each test with `script`).
  std::unique_ptr<support::Sshd> scripted_host(std::vector<std::string> extra = {}) {
    support::SshdOptions options;
    options.extra_config = std::move(extra);
    // The session's SFTP subsystem (opened by every connect) still gets its server.
    replace_file(scripts_.path() / "force.sh",
                 "if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then exec /usr/lib/openssh/sftp-server; fi\n"
                 "exec /bin/sh " + script_path().string() + "\n");
    options.extra_config.push_back("ForceCommand exec /bin/sh " + (scripts_.path() / "force.sh").string());
    return std::make_unique<support::Sshd>(options);
  }
  std::filesystem::path script_path() const { return scripts_.path() / "shell.sh"; }
  void script(const std::string& text) { replace_file(script_path(), text + "\n"); }
  // A shell of an earlier host may be reading the old file right now: truncating it in place
  // would hand that shell an empty script, so a new file takes the name instead.
  static void replace_file(const std::filesystem::path& path, const std::string& text) {
    auto next = path;
    next += ".next";
    std::ofstream(next) << text;
    ::chmod(next.c_str(), 0755);
    std::filesystem::rename(next, path);
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return support::run_to_end(std::move(body));
  }
  void run(asio::awaitable<void> body) { support::run_to_end(std::move(body)); }

  std::string connect(const support::Sshd& host) {
    session::ConnectRequest r;
    r.host = "127.0.0.1";
    r.port = host.port();
    r.username = host.user();
    r.auth_type = "password";
    r.password = host.password();
    auto id = run(session::connect_session(ctx(), r, false));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  PageTerminal page_terminal() {
    PageTerminal t;
    t.data_id = next_channel_++;
    t.control_id = next_channel_++;
    t.on_data = std::make_shared<Channel>(sink_, t.data_id);
    t.on_control = std::make_shared<Channel>(sink_, t.control_id);
    return t;
  }

  Result<TerminalOpenResult> open(const std::string& connection, const PageTerminal& page, std::uint32_t cols = 80,
                                  std::uint32_t rows = 24) {
    return run(open_remote_terminal(state_, connection, cols, rows, page.on_data, page.on_control));
  }

  std::size_t registered_terminals() {
    return run([](std::shared_ptr<app::AppState> state) -> asio::awaitable<std::size_t> {
      auto registry = co_await state->remote_terminals.lock();
      co_return registry->size();
    }(state_));
  }

  // What the control channel received, as its JSON values.
  std::vector<Json> controls(const PageTerminal& page) {
    std::vector<Json> out;
    for (auto& c : sink_->controls(page.control_id)) out.push_back(c.json);
    return out;
  }
  static Json started(const std::string& id) { return Json{{"type", "started"}, {"terminalId", id}}; }
  static Json closed(const std::string& id, const std::string& reason, const std::string& message) {
    return Json{{"type", "closed"}, {"terminalId", id}, {"reason", reason}, {"message", message}};
  }
  static Json exited(const std::string& id, Json code, Json signal) {
    return Json{{"type", "exit"}, {"terminalId", id}, {"code", code}, {"signal", signal}};
  }

  support::TempDir scripts_{"otl-term-"};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<PageSink> sink_ = std::make_shared<PageSink>();
  std::uint32_t next_channel_ = 1;
};

}  // namespace otl::terminal::testing
