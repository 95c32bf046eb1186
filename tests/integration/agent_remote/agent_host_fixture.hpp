#pragma once
// A saved host for the agent-run tests: a real sshd on 127.0.0.1 whose sessions find the
// test's own stand-in programs first on their PATH (the real agent programs are not installed
// here), the program's real AppState with a configuration store on a temporary data
// directory, and a session connected through the sessions layer as the bridge connects it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/json.hpp"
#include "otl/session/connect.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/session/teardown.hpp"
#include "otl/store/config_store.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sessions.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace agent_test {

namespace support = otl::test::support;
namespace fs = std::filesystem;

// A directory of executable scripts the test user can run; put it first on a host's PATH.
class StandInPrograms {
 public:
  StandInPrograms() : dir_("otl-agent-bin-") {
    ::chmod(dir_.path().c_str(), 0755);
  }
  void add(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    support::chown_to_test_user(path);
  }
  void remove(const std::string& name) { fs::remove(dir_.path() / name); }
  const fs::path& dir() const { return dir_.path(); }
  // The sshd line that puts the directory first on every session's PATH.
  std::string set_env_line() const { return "SetEnv PATH=" + dir_.path().string() + ":/usr/bin:/bin"; }

 private:
  support::TempDir dir_;
};

// The path's permission bits, or -1 when it cannot be read.
inline int mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class AgentHost {
 public:
  explicit AgentHost(std::vector<std::string> extra_config = {}) : sshd_(support::SshdOptions{"ed25519", std::move(extra_config)}) {
    otl::session::set_pin_store(std::make_shared<support::MemoryPinStore>());
    ::unsetenv("SSH_AUTH_SOCK");
    state_ = std::make_shared<otl::app::AppState>();
  }
  ~AgentHost() { close_all(); }

  // Saves the connection `id` (named `name`) in config.json and opens the configuration store.
  void save(const std::string& id, const std::string& name) {
    otl::json::Json profile = {{"id", id},
                               {"name", name},
                               {"host", "127.0.0.1"},
                               {"port", sshd_.port()},
                               {"username", sshd_.user()},
                               {"authType", "key"},
                               {"privateKeyPath", sshd_.client_key().private_key.string()},
                               {"restoreForwards", false},
                               {"forwards", otl::json::Json::array()}};
    connections_.push_back(std::move(profile));
    otl::json::Json doc = {{"connections", connections_}, {"settings", otl::json::Json::object()}};
    std::ofstream(data_.path() / "config.json") << doc.dump(2);
    auto guard = state_->config_store.lock();
    if (!**guard) {
      **guard = otl::store::make_config_store(data_.path() / "config.json", data_.path() / "secrets",
                                              otl::store::StoreData{}, std::nullopt);
    }
  }

  // Connects the saved connection as the bridge does; answers the failure text, or "".
  std::string connect(const std::string& id) {
    otl::session::ConnectRequest request;
    request.connection_id = id;
    std::string failure;
    support::run_async([&]() -> asio::awaitable<void> {
      auto connected = co_await otl::session::connect_session(otl::app::session_context(state_), request, false);
      if (!connected) failure = connected.error();
    });
    return failure;
  }

  void close_all() {
    support::close_all_sessions(state_);
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return support::run_to_end(std::move(body));
  }
  void run_void(asio::awaitable<void> body) { support::run_to_end(std::move(body)); }

  support::Sshd& sshd() { return sshd_; }
  const fs::path& data_dir() const { return data_.path(); }
  std::shared_ptr<otl::app::AppState> state() { return state_; }

 private:
  support::Sshd sshd_;
  support::TempDir data_;
  std::shared_ptr<otl::app::AppState> state_;
  otl::json::Json connections_ = otl::json::Json::array();
};

}  // namespace agent_test
