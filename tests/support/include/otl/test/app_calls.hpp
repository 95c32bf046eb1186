#pragma once
// The program's App driven as the page drives it, for tests and benchmarks alike: set up on a
// data directory of the caller's own with host keys pinned in memory, each command sent through
// the dispatcher and waited for with a bound. Header only; the caller links otl_app. Tests use
// it through `AppDriver` (otl/test/app_driver.hpp), which turns its failures into test failures.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "otl/app/app.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sshd.hpp"

namespace otl::test::support {

// How a call settled: resolved or rejected, with the JSON text it carried.
struct Settlement {
  bool resolved = false;
  std::string text;
};

// Keeps the first settlement; a later one is only counted.
class CallWaiter : public InvokeResolver {
 public:
  void resolve(std::string text) override { settle(true, std::move(text)); }
  void reject(std::string text) override { settle(false, std::move(text)); }
  // The settlement, or nothing when the call has not settled within `bound`.
  std::optional<Settlement> wait_for(std::chrono::milliseconds bound) {
    if (future_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    std::lock_guard lock(m_);
    return settlement_;
  }
  // The same, moved out rather than copied (a read's answer runs to megabytes); once only.
  std::optional<Settlement> take_for(std::chrono::milliseconds bound) {
    if (future_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    std::lock_guard lock(m_);
    return std::move(settlement_);
  }
  bool settled_twice() {
    std::lock_guard lock(m_);
    return settlements_ > 1;
  }

 private:
  void settle(bool ok, std::string text) {
    std::lock_guard lock(m_);
    if (settlements_++ > 0) return;
    settlement_ = Settlement{ok, std::move(text)};
    promise_.set_value();
  }
  std::mutex m_;
  int settlements_ = 0;
  std::optional<Settlement> settlement_;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Starts one call on `app` with its arguments as JSON text; nullptr when no command has the
// name. `channels` receives the call's channel messages; `content` is an upload chunk's bytes
// as the window's upload slots bring them.
inline std::shared_ptr<CallWaiter> start_call(app::App& app, const std::string& command, std::string body,
                                              std::shared_ptr<ChannelSink> channels = nullptr,
                                              std::shared_ptr<std::string> content = nullptr) {
  auto waiter = std::make_shared<CallWaiter>();
  Invoke inv;
  inv.command = command;
  inv.body = std::move(body);
  inv.resolver = waiter;
  inv.channels = std::move(channels);
  inv.content = std::move(content);
  inv.main_window = [] { return std::shared_ptr<WindowHandle>(); };
  return app::handle_invoke(app, inv) ? waiter : nullptr;
}

class AppCalls {
 public:
  AppCalls() = default;
  ~AppCalls() { session::set_pin_store(nullptr); }
  AppCalls(const AppCalls&) = delete;
  AppCalls& operator=(const AppCalls&) = delete;

  Result<void> set_up(const std::filesystem::path& data_dir) {
    session::set_pin_store(std::make_shared<MemoryPinStore>());
    ShellContext shell;
    shell.app_data_dir = [data_dir]() -> Result<std::string> { return data_dir.string(); };
    return app::setup_app(app, shell);
  }

  std::shared_ptr<CallWaiter> start(const std::string& command, std::string body,
                                    std::shared_ptr<ChannelSink> channels = nullptr) {
    return start_call(app, command, std::move(body), std::move(channels));
  }

  app::App app;
};

// The arguments of an ad-hoc password session to a fixture host.
inline json::Json connect_args(const Sshd& host) {
  return {{"host", "127.0.0.1"}, {"port", host.port()}, {"username", host.user()}, {"password", host.password()}};
}

}  // namespace otl::test::support
