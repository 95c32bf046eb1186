/*
 * Answers status, start and stop requests for the agent service, working from the recorded state
 * that read_agent_service_state returns. Start and stop both take the operation lock before they
 * read that state and hold it to the end, so one request's read, action and state change are not
 * mixed with another's. Both finish by building a fresh status. Building a status takes no lock
 * itself, which lets the other two call it while they still hold theirs.
 */
#include "otl/app/agent_service.hpp"

#include <sstream>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent_files/stop_request.hpp"
#include "otl/app/agent_host.hpp"
#include "otl/app/app.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/error.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/lock.hpp"

namespace otl::app {
namespace fs = std::filesystem;

namespace {

// Auto-start counts as on unless the setting holds the boolean false: no state, a failed read, an
// absent setting or a value of another type, such as the string "false", all give true.
bool read_auto_start(const std::shared_ptr<AppState>& state) {
  if (!state) return true;
  auto value = store::get_setting(state->config_store, "agentAutoStart", json::Json(true));
  return !(value && value->is_boolean() && !value->get<bool>());
}

}  // namespace

Result<AgentServiceStatus> build_agent_service_status(const std::shared_ptr<AppState>& state) {
  const auto slot = read_agent_service_state();
  OTL_ASSIGN(auto data_dir, resolve_agent_data_dir());
  std::optional<agent::EndpointFile> descriptor;
  ReadFileError ignored;
  // A missing, unreadable or undecodable endpoint file does not fail the status: descriptor just
  // stays empty.
  if (auto text = read_file(endpoint_file_path(data_dir), &ignored)) {
    if (auto decoded = agent::decode_endpoint_file(*text)) descriptor = std::move(*decoded);
  }
  AgentServiceStatus status;
  status.state = agent_service_status_text(slot.state);
  status.owner = agent_service_owner_text(slot.state);
  status.auto_start = read_auto_start(state);
  // Outside the two running states address and pid stay unset, even if an endpoint file is still
  // on disk. The file's address wins over the recorded one, and a pid of 0 is not reported.
  if (slot.state == AgentServiceKind::running_otld || slot.state == AgentServiceKind::running_app) {
    status.address = descriptor ? std::optional<std::string>(descriptor->address) : slot.address;
    if (descriptor && descriptor->pid != 0) status.pid = descriptor->pid;
  }
  return status;
}

Result<AgentServiceStatus> start_agent_service(std::shared_ptr<AppState> state, const fs::path& data_dir) {
  OTL_ASSIGN(auto guard, agent_service_operation_lock().lock());
  const auto slot = read_agent_service_state();
  // An otld recorded as running may have ended since (stopped from outside): only one that
  // still answers counts.
  const bool otld_gone = slot.state == AgentServiceKind::running_otld && !probe_bridge(data_dir);
  if (otld_gone || (slot.state != AgentServiceKind::running_otld && slot.state != AgentServiceKind::running_app)) {
    auto outcome = start_agent_host(state, data_dir);
    if (outcome.state == AgentServiceKind::stopped) {
      return err(coded("agent", "Could not start the agent service: " + outcome.description));
    }
  }
  return build_agent_service_status(state);
}

Result<AgentServiceStatus> stop_agent_service(std::shared_ptr<AppState> state, const fs::path& data_dir) {
  OTL_ASSIGN(auto guard, agent_service_operation_lock().lock());
  const auto slot = read_agent_service_state();
  switch (slot.state) {
    case AgentServiceKind::running_otld: {
      std::ostringstream report;  // the stop request's line is not shown
      auto stopped = agent::request_daemon_stop(data_dir, report);
      if (!stopped) return err(coded("agent", "Could not stop the agent service: " + stopped.error()));
      // Reached only once the stop request has succeeded; a failed one returns above and leaves
      // running_otld recorded.
      write_agent_service_state(AgentServiceKind::stopped, std::nullopt);
      break;
    }
    case AgentServiceKind::running_app:
      stop_in_process_bridge();
      break;
    case AgentServiceKind::stopped:
    case AgentServiceKind::unavailable:
      write_agent_service_state(AgentServiceKind::stopped, std::nullopt);
      break;
  }
  return build_agent_service_status(state);
}

}  // namespace otl::app
