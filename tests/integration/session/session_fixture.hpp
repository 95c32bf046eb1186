/*
 * Lets a test drive the coroutine-based session code with plain blocking calls. SetUp gives each
 * test a new state and pin store; connect then runs a request to its end against that state, and
 * registered looks the resulting id up in the same state's registry. Tests that need saved
 * connections call write_config first, which also fills the state's config store. TearDown closes
 * what is left.
 */
#pragma once
// A data directory with config.json, the program's real AppState and session context, and an
// in-memory pin store; bodies run on their own io_context.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/json.hpp"
#include "otl/session/commands.hpp"
#include "otl/session/connect.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/session/teardown.hpp"
#include "otl/store/config_store.hpp"
#include "otl/store/secret_store.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sessions.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace otl::session::testing {

namespace support = otl::test::support;

using json::Json;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new store for each test keeps host keys pinned by one test from deciding the outcome of
    // another.
    set_pin_store(std::make_shared<support::MemoryPinStore>());
    state_ = std::make_shared<app::AppState>();
    ::unsetenv("SSH_AUTH_SOCK");
  }
  void TearDown() override {
    // Sessions still registered end with the test.
    support::close_all_sessions(state_);
  }

  SessionContext ctx() { return app::session_context(state_); }

  // Writes config.json (connections and settings) and points the store at it.
  void write_config(const Json& connections, const Json& settings = Json::object()) {
    Json doc = {{"connections", connections}, {"settings", settings}};
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // store is built on it.
    std::ofstream(dir_ / "config.json") << doc.dump(2);
    auto guard = state_->config_store.lock();
    // Only the first call builds the store. A later call rewrites config.json but leaves the
    // existing store object in place.
    if (!**guard) {
      **guard = store::make_config_store(dir_ / "config.json", dir_ / "secrets", store::StoreData{}, std::nullopt);
    }
  }
  // An empty list can also mean that the store could not be acquired.
  std::vector<std::string> active_sessions() {
    auto store = store::acquire_config_store(state_->config_store);
    if (!store) return {};
    return store::read_active_sessions(**store);
  }
  static Json profile(const std::string& id, const support::Sshd& sshd, const std::string& auth = "password",
                      Json jump = Json::array()) {
    return Json{{"id", id},       {"name", id},          {"host", "127.0.0.1"},   {"port", sshd.port()},
                {"username", sshd.user()}, {"authType", auth}, {"jump", std::move(jump)}, {"restoreForwards", false}};
  }
  // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for fatal
  // failures.
  static void save_secret(const std::string& account, const std::string& value) {
    auto entry = store::open_secret_entry(store::kUserSecretService, account);
    ASSERT_TRUE(entry) << entry.error();
    auto written = store::write_secret(*entry, value);
    ASSERT_TRUE(written) << written.error();
  }

  // Runs an awaitable whose value has no default (co_spawn needs one) to completion.
  template <class T>
  T run(asio::awaitable<T> body) {
    return support::run_to_end(std::move(body));
  }
  Result<std::string> connect(ConnectRequest request, bool remember = false) {
    return run(connect_session(ctx(), std::move(request), remember));
  }
  // Sets no secret, key or agent, so an unchanged request tests the missing-credential message of
  // its auth type.
  static ConnectRequest request_for(const support::Sshd& sshd, const std::string& auth = "password") {
    ConnectRequest r;
    r.host = "127.0.0.1";
    r.port = sshd.port();
    r.username = sshd.user();
    r.auth_type = auth;
    return r;
  }
  bool registered(const std::string& id) {
    // The registry lock has to be awaited, hence the small coroutine. Capturing id by reference
    // works because run_async returns only once the result is there.
    return support::run_async([&]() -> asio::awaitable<bool> {
      auto registry = co_await state_->sessions.lock();
      co_return session_registered(*registry, id);
    });
  }

  // Declared before state_ and so destroyed after it: the fixture lets go of the state while the
  // directory still exists.
  support::TempDir dir_;
  std::shared_ptr<app::AppState> state_;
};

}  // namespace otl::session::testing
