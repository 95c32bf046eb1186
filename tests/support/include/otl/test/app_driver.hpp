#pragma once
// The program's App as the page drives it, for integration tests of command domains: set up on
// a data directory of the test's own with host keys pinned in memory, every command sent
// through the dispatcher, and sessions opened with `ssh_connect` to fixture hosts. Header only;
// a test that includes it links otl_app.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "otl/app/app.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sshd.hpp"

namespace otl::test::support {

// How a call settled: its result, or the error object.
struct Answer {
  bool resolved = false;
  json::Json value;
};

// Settles once; a second settlement is a test failure. The wait is bounded.
class Waiter : public InvokeResolver {
 public:
  explicit Waiter(std::chrono::seconds bound) : bound_(bound) {}
  void resolve(std::string text) override { settle(true, std::move(text)); }
  void reject(std::string text) override { settle(false, std::move(text)); }
  Answer wait() {
    if (future_.wait_for(bound_) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not settle within " << bound_.count() << " s";
      return {};
    }
    auto [ok, text] = future_.get();
    auto parsed = json::Json::parse(text, nullptr, false);
    return Answer{ok, parsed.is_discarded() ? json::Json(text) : parsed};
  }

 private:
  void settle(bool ok, std::string text) {
    std::lock_guard lock(m_);
    if (done_) {
      ADD_FAILURE() << "settled twice";
      return;
    }
    done_ = true;
    promise_.set_value({ok, std::move(text)});
  }
  std::chrono::seconds bound_;
  std::mutex m_;
  bool done_ = false;
  std::promise<std::pair<bool, std::string>> promise_;
  std::future<std::pair<bool, std::string>> future_ = promise_.get_future();
};

class AppDriver {
 public:
  // `bound` limits every wait for a call to settle; generous, since the machine may be busy.
  explicit AppDriver(std::chrono::seconds bound) : bound_(bound) {}
  ~AppDriver() { session::set_pin_store(nullptr); }
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  // Call from SetUp under ASSERT_NO_FATAL_FAILURE.
  void set_up(const std::filesystem::path& data_dir) {
    session::set_pin_store(std::make_shared<MemoryPinStore>());
    ShellContext shell;
    shell.app_data_dir = [data_dir]() -> Result<std::string> { return data_dir.string(); };
    ASSERT_TRUE(app::setup_app(app, shell).ok());
  }

  // Starts a call; the waiter tells how it settled. `channels` receives its channel messages.
  std::shared_ptr<Waiter> start(const std::string& command, const json::Json& args,
                                std::shared_ptr<ChannelSink> channels = nullptr) {
    auto waiter = std::make_shared<Waiter>(bound_);
    Invoke inv;
    inv.command = command;
    inv.body = args.dump();
    inv.resolver = waiter;
    inv.channels = std::move(channels);
    inv.main_window = [] { return std::shared_ptr<WindowHandle>(); };
    EXPECT_TRUE(app::handle_invoke(app, inv)) << command;
    return waiter;
  }
  Answer call(const std::string& command, const json::Json& args, std::shared_ptr<ChannelSink> channels = nullptr) {
    return start(command, args, std::move(channels))->wait();
  }

  // An ad-hoc password session to `host`; answers its connection id, or empty after a failure
  // the test has been told of.
  std::string connect(const Sshd& host) {
    auto id = call("ssh_connect",
                   {{"host", "127.0.0.1"}, {"port", host.port()}, {"username", host.user()}, {"password", host.password()}});
    EXPECT_TRUE(id.resolved) << id.value.dump();
    return id.resolved ? id.value.get<std::string>() : std::string();
  }

  app::App app;

 private:
  std::chrono::seconds bound_;
};

}  // namespace otl::test::support
