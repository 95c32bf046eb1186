#pragma once
// The program's App for integration tests of command domains (`AppCalls` with its failures
// reported to the test): set up on a data directory of the test's own, every command sent
// through the dispatcher, sessions opened with `ssh_connect` to fixture hosts. Header only; a
// test that includes it links otl_app.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "otl/core/json.hpp"
#include "otl/test/app_calls.hpp"
#include "otl/test/sshd.hpp"

namespace otl::test::support {

// How a call settled: its result, or the error object.
struct Answer {
  bool resolved = false;
  json::Json value;
};

// A started call; `wait` answers how it settled, a wait past the bound or a second
// settlement being a test failure.
class Waiter {
 public:
  Waiter(std::shared_ptr<CallWaiter> call, std::chrono::seconds bound) : call_(std::move(call)), bound_(bound) {}
  Answer wait() {
    if (!call_) return {};
    auto settled = call_->wait_for(bound_);
    if (!settled) {
      ADD_FAILURE() << "the call did not settle within " << bound_.count() << " s";
      return {};
    }
    EXPECT_FALSE(call_->settled_twice()) << "settled twice";
    auto parsed = json::Json::parse(settled->text, nullptr, false);
    return Answer{settled->resolved, parsed.is_discarded() ? json::Json(settled->text) : parsed};
  }

 private:
  std::shared_ptr<CallWaiter> call_;
  std::chrono::seconds bound_;
};

// Starts a call on an App the test set up itself; the waiter tells how it settled.
inline std::shared_ptr<Waiter> start_on(app::App& app, const std::string& command, const json::Json& args,
                                        std::chrono::seconds bound, std::shared_ptr<ChannelSink> channels = nullptr,
                                        std::shared_ptr<std::string> content = nullptr) {
  auto call = start_call(app, command, args.dump(), std::move(channels), std::move(content));
  EXPECT_TRUE(call) << "no command " << command;
  return std::make_shared<Waiter>(std::move(call), bound);
}
inline Answer call_on(app::App& app, const std::string& command, const json::Json& args, std::chrono::seconds bound,
                      std::shared_ptr<ChannelSink> channels = nullptr) {
  return start_on(app, command, args, bound, std::move(channels))->wait();
}

class AppDriver {
 public:
  // `bound` limits every wait for a call to settle; generous, since the machine may be busy.
  explicit AppDriver(std::chrono::seconds bound) : bound_(bound) {}

  // Call from SetUp under ASSERT_NO_FATAL_FAILURE.
  void set_up(const std::filesystem::path& data_dir) {
    auto r = calls_.set_up(data_dir);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Starts a call; the waiter tells how it settled. `channels` receives its channel messages.
  std::shared_ptr<Waiter> start(const std::string& command, const json::Json& args,
                                std::shared_ptr<ChannelSink> channels = nullptr) {
    return start_on(calls_.app, command, args, bound_, std::move(channels));
  }
  // A chunk call whose bytes come as the window's upload slots bring them.
  std::shared_ptr<Waiter> start_with_bytes(const std::string& command, const json::Json& args, std::string bytes) {
    return start_on(calls_.app, command, args, bound_, nullptr, std::make_shared<std::string>(std::move(bytes)));
  }
  Answer call(const std::string& command, const json::Json& args, std::shared_ptr<ChannelSink> channels = nullptr) {
    return start(command, args, std::move(channels))->wait();
  }

  // An ad-hoc password session to `host`; answers its connection id, or empty after a failure
  // the test has been told of.
  std::string connect(const Sshd& host) {
    auto id = call("ssh_connect", connect_args(host));
    EXPECT_TRUE(id.resolved) << id.value.dump();
    return id.resolved && id.value.is_string() ? id.value.get<std::string>() : std::string();
  }

  app::App& app() { return calls_.app; }

 private:
  AppCalls calls_;
  std::chrono::seconds bound_;
};

}  // namespace otl::test::support
