/*
 * Lets a test drive the dispatcher without a page or a real window. invoke() wraps a command and
 * its JSON body in an Invoke, attaches a recording resolver and sink, and hands it to
 * handle_invoke. If the call is taken, it blocks until the resolver settles and returns the
 * outcome with the resolver, so a test can still count settlements. TempDir and ScopedEnv undo
 * their changes on destruction, so they must live as long as the code that relies on them.
 */
#pragma once
// Small real fixtures for the back-end tests: temporary data directories, environment
// overrides, a resolver that records how a call settled, and an in-memory window.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "otl/app/app.hpp"
#include "otl/core/invoke.hpp"

namespace otl::test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "otl-app-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away access to the directory; without the owner's rights back, its
    // contents could not be removed. The error code keeps the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as a literal does.
  // The old value is copied because setenv may invalidate what getenv returned. Nested overrides
  // of one variable unwind correctly, since locals are destroyed in reverse order.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Settled {
  bool resolved = false;
  std::string text;  // the JSON text resolved or rejected with
  // The thread that settled the call, which tells a synchronous command from one finished by a
  // task.
  std::thread::id thread;
};

class RecordingResolver : public InvokeResolver {
 public:
  void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
  void reject(std::string json_text) override { settle(false, std::move(json_text)); }
  bool settled() const { return count_ > 0; }
  int count() const { return count_; }
  // Waits for the call to settle (async commands settle on a runtime thread).
  Settled wait() {
    auto status = future_.wait_for(std::chrono::seconds(10));
    // A call that never settles ends as a rejected result with a marker text after ten seconds,
    // instead of hanging the test run.
    if (status != std::future_status::ready) return Settled{false, "<not settled>", {}};
    return future_.get();
  }

 private:
  void settle(bool ok, std::string text) {
    // Only the first settlement fills the promise, as a second set_value would throw. Later ones
    // still raise the count, so a test can notice a double settlement.
    if (count_++ == 0) promise_.set_value(Settled{ok, std::move(text), std::this_thread::get_id()});
  }
  std::atomic<int> count_{0};
  std::promise<Settled> promise_;
  // Initialised from promise_, so it must stay declared after it. Being shared, it lets wait() be
  // called more than once.
  std::shared_future<Settled> future_ = promise_.get_future().share();
};

struct ChannelRecord {
  std::uint32_t id;
  ChannelMessage message;
};

class RecordingSink : public ChannelSink {
 public:
  bool send(std::uint32_t id, ChannelMessage message) override {
    // Messages may arrive from a runtime thread. Tests read the list without the lock, once the
    // call has settled.
    std::lock_guard lock(m_);
    sent.push_back({id, std::move(message)});
    return true;
  }
  std::mutex m_;
  std::vector<ChannelRecord> sent;
};

// The main window as an in-memory object; `fail_on` makes one operation fail.
class TestWindow : public WindowHandle {
 public:
  PhysicalSize size{1280, 800};
  bool on_top = false;
  bool maximized = false;
  bool minimized = false;
  bool closed = false;
  bool mini_constraints = false;
  int centered = 0;
  std::string fail_on;
  std::vector<std::string> calls;

  Result<PhysicalSize> inner_size() override {
    OTL_TRY(step("inner_size"));
    return size;
  }
  Result<void> set_size(PhysicalSize s) override {
    OTL_TRY(step("set_size"));
    size = s;
    return ok();
  }
  Result<void> set_always_on_top(bool on) override {
    OTL_TRY(step("set_always_on_top"));
    on_top = on;
    return ok();
  }
  Result<void> center() override {
    OTL_TRY(step("center"));
    ++centered;
    return ok();
  }
  Result<void> minimize() override {
    OTL_TRY(step("minimize"));
    minimized = true;
    return ok();
  }
  Result<bool> is_maximized() override {
    OTL_TRY(step("is_maximized"));
    return maximized;
  }
  Result<void> set_maximized(bool on) override {
    OTL_TRY(step("set_maximized"));
    maximized = on;
    return ok();
  }
  Result<void> close() override {
    OTL_TRY(step("close"));
    closed = true;
    return ok();
  }
  Result<void> set_mini_constraints(bool mini) override {
    OTL_TRY(step("set_mini_constraints"));
    mini_constraints = mini;
    return ok();
  }

 private:
  // The name is logged before the refusal is decided, so a refused operation still shows in calls.
  // Its caller returns the error before touching any state.
  Result<void> step(const std::string& name) {
    calls.push_back(name);
    if (fail_on == name) return err("window refused " + name);
    return ok();
  }
};

struct Call {
  bool handled = false;
  std::shared_ptr<RecordingResolver> resolver;
  Settled settled;
};

// Sends one call through the dispatcher and waits until it settles.
inline Call invoke(app::App& app, std::string command, std::string body = "{}",
                   std::shared_ptr<WindowHandle> window = nullptr, bool raw = false,
                   std::shared_ptr<ChannelSink> sink = nullptr, std::shared_ptr<std::string> content = nullptr) {
  Call call;
  call.resolver = std::make_shared<RecordingResolver>();
  Invoke inv;
  inv.command = std::move(command);
  inv.body = std::move(body);
  inv.raw_body = raw;
  inv.content = std::move(content);
  inv.resolver = call.resolver;
  inv.channels = sink ? sink : std::make_shared<RecordingSink>();
  inv.main_window = [window] { return window; };
  call.handled = app::handle_invoke(app, inv);
  // An unhandled call never settles, so waiting would only run into the time limit; settled then
  // keeps its defaults.
  if (call.handled) call.settled = call.resolver->wait();
  return call;
}

// A shell context whose data directory resolver points into a temporary directory.
inline ShellContext shell_for(const std::filesystem::path& dir) {
  ShellContext shell;
  // The path is captured by value, so the shell may outlive the argument.
  shell.app_data_dir = [dir]() -> Result<std::string> { return dir.string(); };
  return shell;
}

}  // namespace otl::test
