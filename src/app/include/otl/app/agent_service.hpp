#pragma once
// The agent service as the settings dialog shows and controls it: whichever process serves
// the data directory's bridge, reported as one record and started or stopped under one
// process-wide operation lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"

namespace otl::app {

struct AppState;

struct AgentServiceStatus {
  std::string state;  // "running", "stopped", "unavailable"
  std::string owner;  // "otld", "app", "none"
  std::optional<std::string> address;
  std::optional<std::uint32_t> pid;
  bool auto_start = true;
};

constexpr auto record_fields(json::Tag<AgentServiceStatus>) {
  using S = AgentServiceStatus;
  return json::record("AgentServiceStatus", json::required_field("state", &S::state),
                      json::required_field("owner", &S::owner), json::optional_field("address", &S::address),
                      json::optional_field("pid", &S::pid), json::required_field("autoStart", &S::auto_start));
}
using json::read_value;
using json::to_ordered_json;

// The slot, the descriptor of the agent data directory and the auto-start setting; fails only
// when the data directory cannot be resolved (`internal`). Takes no lock.
Result<AgentServiceStatus> build_agent_service_status(const std::shared_ptr<AppState>& state);

// Blocking; hold the operation lock for the whole job. Failures are coded `agent`.
Result<AgentServiceStatus> start_agent_service(std::shared_ptr<AppState> state, const std::filesystem::path& data_dir);
Result<AgentServiceStatus> stop_agent_service(std::shared_ptr<AppState> state, const std::filesystem::path& data_dir);

}  // namespace otl::app
