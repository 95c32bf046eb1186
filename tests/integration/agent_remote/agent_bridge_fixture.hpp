#pragma once
// A serving bridge over an AgentHost: the real bridge host with the real dispatcher on the
// host's data directory and AppState, reached through the real bridge client. Every read of
// the client has a receive time-out, so a fault shows as a failure, never as a hang.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "agent_host_fixture.hpp"
#include "otl/agent_files/approvals.hpp"
#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent_methods/dispatch.hpp"
#include "otl/core/json.hpp"
#include "otl/core/text.hpp"
#include "otl/test/tcp.hpp"

namespace agent_test {

using otl::agent::BridgeClient;
using otl::agent::Envelope;
using otl::json::Json;

class AgentBridge {
 public:
  explicit AgentBridge(AgentHost& host) : host_(host) {
    otl::agent::StartOptions options;
    options.dispatcher = otl::agent::make_bridge_dispatcher(
        otl::agent::BridgeMethodsContext{host.state(), otl::app::session_context(host.state())});
    std::shared_ptr<otl::store::ConfigStore> config;
    {
      auto guard = host.state()->config_store.lock();
      config = **guard;
    }
    auto started = otl::agent::start_bridge_host(host.data_dir(), config, options);
    if (!started) throw std::runtime_error(started.error());
    bridge_ = std::move(*started);
  }
  ~AgentBridge() { bridge_->release(); }

  // A fresh connection past its hello line.
  BridgeClient connect() {
    auto client = otl::agent::connect_bridge(bridge_->endpoint_path());
    if (!client) throw std::runtime_error(client.error());
    otl::test::support::set_socket_timeouts(client->writer(), 60);
    return std::move(*client);
  }

  void write_policy(const Json& policy) { std::ofstream(host_.data_dir() / "agent-policy.json") << policy.dump(); }
  void clear_policy() { std::filesystem::remove(host_.data_dir() / "agent-policy.json"); }

  // The audit log's lines from `from` on.
  std::vector<Json> audit_lines(std::size_t from = 0) const {
    std::vector<Json> out;
    std::ifstream in(host_.data_dir() / "logs" / "agent-audit.jsonl");
    std::string line;
    for (std::size_t i = 0; std::getline(in, line); ++i)
      if (i >= from) out.push_back(Json::parse(line));
    return out;
  }
  std::size_t audit_count() const { return audit_lines().size(); }

  // The one parked request's record, once its file is there (bounded).
  std::optional<otl::agent::PendingApproval> wait_for_pending() const {
    const auto dir = otl::agent::pending_approvals_dir(host_.data_dir());
    for (int i = 0; i < 400; ++i) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        auto id = otl::agent::approval_id_from_file_name(e.path().filename().string());
        if (!id) continue;
        auto bytes = otl::agent::read_bounded_file(e.path(), otl::agent::kPendingApprovalMaxBytes);
        if (!bytes) continue;
        auto record = otl::agent::parse_pending_approval(*bytes);
        if (record) return *record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }
  // Puts a decision in place whole, as the desktop program does.
  void decide(const std::string& id, bool allow) const {
    otl::agent::Decision d;
    d.allow = allow;
    d.decided_by = "test";
    const auto dir = otl::agent::approval_decisions_dir(host_.data_dir());
    const auto tmp = dir / ("." + id + ".tmp");
    std::ofstream(tmp, std::ios::binary) << otl::agent::encode_approval_decision(d).value();
    std::filesystem::rename(tmp, otl::agent::approval_decision_path(host_.data_dir(), id));
  }

  otl::agent::BridgeHost& host() { return *bridge_; }

 private:
  AgentHost& host_;
  std::unique_ptr<otl::agent::BridgeHost> bridge_;
};

// Writes one request; answers its id.
inline std::string send(BridgeClient& client, const std::string& method, const Json& params) {
  auto id = otl::agent::write_bridge_request(client, method, params);
  if (!id) throw std::runtime_error(id.error());
  return *id;
}

// The next event as generic JSON ({"event": ..., members}); {"event": "<end>"} once the
// server has closed the connection, {"event": "<failed>", "error": ...} on any other failure.
inline Json next_event(BridgeClient& client) {
  bool eof = false;
  auto line = client.read_line(eof);
  if (!line) return Json{{"event", "<failed>"}, {"error", line.error()}};
  if (eof) return Json{{"event", "<end>"}};
  auto parsed = otl::agent::decode_bridge_envelope(otl::trim_unicode(*line));
  if (!parsed) return Json{{"event", "<failed>"}, {"error", parsed.error()}};
  return Json::parse(*line);
}

}  // namespace agent_test
