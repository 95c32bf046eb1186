#pragma once
// A real bridge host serving the real dispatcher over a temporary data directory with saved
// connections, and the real bridge client calling it. Every read of the client has a receive
// time-out, so a fault shows as a failure, never as a hang.
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent_methods/dispatch.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/json.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/session/teardown.hpp"
#include "otl/store/config_store.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sessions.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace otl::agent::testing {

namespace fs = std::filesystem;
namespace support = otl::test::support;
using json::Json;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The audit log's lines as generic values (none when there is no log).
inline std::vector<Json> audit_lines(const fs::path& data_dir) {
  std::vector<Json> out;
  std::istringstream in(slurp(audit_log_path(data_dir)));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// A saved connection signing in to `sshd` with its client key.
inline Json saved_host(const std::string& id, const std::string& name, const support::Sshd& sshd) {
  return Json{{"id", id},
              {"name", name},
              {"host", "127.0.0.1"},
              {"port", sshd.port()},
              {"username", sshd.user()},
              {"authType", "key"},
              {"privateKeyPath", sshd.client_key().private_key.string()},
              {"restoreForwards", false},
              {"forwards", Json::array()}};
}

// What one request got: its envelopes in order, the last one final (result, error or exit)
// unless the connection ended first.
struct Answer {
  std::vector<Envelope> events;
  bool ended = false;  // the server closed the connection without a final envelope

  const Envelope* last() const { return events.empty() ? nullptr : &events.back(); }
  template <class E>
  const E* final_as() const {
    return events.empty() ? nullptr : std::get_if<E>(&events.back().event);
  }
  std::string error_code() const {
    auto* e = final_as<event::Error>();
    return e ? e->code : "<no error>";
  }
  std::string error_message() const {
    auto* e = final_as<event::Error>();
    return e ? e->message : "<no error>";
  }
  Json result() const {
    auto* r = final_as<event::Result>();
    return r ? r->data : Json("<no result>");
  }
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e.event)) out.push_back(*x);
    return out;
  }
};

class BridgeMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::set_pin_store(std::make_shared<support::MemoryPinStore>());
    ::unsetenv("SSH_AUTH_SOCK");
    ::unsetenv("OTL_AGENT_TOKEN");
    state_ = std::make_shared<app::AppState>();
  }
  void TearDown() override {
    if (host_) host_->release();
    host_.reset();
    support::close_all_sessions(state_);
  }

  const fs::path& data() const { return dir_.path(); }

  // Writes config.json with the connections and fills the state's store slot.
  void save_connections(const Json& connections) {
    Json doc = {{"connections", connections}, {"settings", Json::object()}};
    std::ofstream(data() / "config.json") << doc.dump(2);
    auto guard = state_->config_store.lock();
    if (!**guard) {
      **guard = store::make_config_store(data() / "config.json", data() / "secrets", store::StoreData{}, std::nullopt);
    }
  }
  void write_policy(const std::string& text) { std::ofstream(data() / "agent-policy.json") << text; }

  // Starts the host with the real dispatcher; the store slot may still be empty.
  void serve() {
    std::shared_ptr<store::ConfigStore> config;
    {
      auto guard = state_->config_store.lock();
      config = **guard;
    }
    StartOptions options;
    options.dispatcher = make_bridge_dispatcher({state_, app::session_context(state_)});
    auto started = start_bridge_host(data(), config, options);
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  BridgeClient open() {
    auto client = connect_bridge(data() / "agent" / "endpoint.json");
    if (!client) throw std::runtime_error(client.error());
    timeval limit{60, 0};
    ::setsockopt(client->writer(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return std::move(*client);
  }

  // Sends one request and reads its envelopes up to the final one.
  static Answer request(BridgeClient& client, const std::string& method, const Json& params = nullptr) {
    Answer a;
    auto id = write_bridge_request(client, method, params);
    if (!id) {
      ADD_FAILURE() << id.error();
      return a;
    }
    for (;;) {
      auto e = read_bridge_envelope(client);
      if (!e) {
        a.ended = true;
        return a;
      }
      if (e->id != *id) {
        ADD_FAILURE() << "an envelope of another request: " << debug_render_envelope(*e);
        continue;
      }
      a.events.push_back(std::move(*e));
      const auto& ev = a.events.back().event;
      if (std::holds_alternative<event::Result>(ev) || std::holds_alternative<event::Error>(ev) ||
          std::holds_alternative<event::Exit>(ev)) {
        return a;
      }
    }
  }
  Answer call(const std::string& method, const Json& params = nullptr) {
    auto client = open();
    return request(client, method, params);
  }

  std::vector<Json> audit() const { return audit_lines(data()); }

  support::TempDir dir_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<BridgeHost> host_;
};

}  // namespace otl::agent::testing
