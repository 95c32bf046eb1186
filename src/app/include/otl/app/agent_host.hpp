#pragma once
// Who serves the agent bridge of the data directory, as the desktop program decides and
// remembers it: a bridge that already answers is adopted, else the otld beside the program's
// executable is started, else the program serves the bridge in its own process. The decision
// lives in one process-wide slot that the agent-service commands report and change.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "otl/app/agent_process.hpp"
#include "otl/core/lock.hpp"
#include "otl/core/result.hpp"

namespace otl::app {

struct AppState;

enum class AgentServiceKind : std::uint8_t { running_otld = 0, running_app = 1, stopped = 2, unavailable = 3 };

// "running", "stopped" or "unavailable".
std::string_view agent_service_status_text(AgentServiceKind kind);
// "otld", "app" or "none".
std::string_view agent_service_owner_text(AgentServiceKind kind);

struct AgentServiceState {
  AgentServiceKind state = AgentServiceKind::stopped;
  // The listener's address in its canonical text ("127.0.0.1:4321", "[::1]:4321").
  std::optional<std::string> address;
  std::uint64_t generation = 0;
};

// A copy of the slot; `Stopped`, no address, generation 0 before anything was written.
AgentServiceState read_agent_service_state();
// Replaces state and address; answers the new generation.
std::uint64_t write_agent_service_state(AgentServiceKind state, std::optional<std::string> address);

struct BridgeHostOutcome {
  std::string description;
  AgentServiceKind state = AgentServiceKind::stopped;
  std::optional<std::string> address;
};

BridgeHostOutcome publish_host_outcome(AgentServiceKind state, std::optional<std::string> address,
                                       std::string description);

// `logs/otld.log` opened for appending (close-on-exec descriptor), `logs` created first.
Result<int> open_otld_log(const std::filesystem::path& data_dir);
// The line to standard error ("otl agent bridge: ") and to `logs/otld.log` ("[app] unix=N ");
// never fails.
void log_agent_host_event(const std::filesystem::path& data_dir, std::string_view line);

// `otld` in the directory of the running executable, or the system's error.
Result<std::filesystem::path> locate_daemon_executable();

// Adopts, spawns otld, or serves in process; blocking (about 3 s at most), never fails.
BridgeHostOutcome start_agent_host(std::shared_ptr<AppState> state, const std::filesystem::path& data_dir);
// The same with the daemon executable given (its failure: the executable could not be located).
BridgeHostOutcome start_agent_host_using(std::shared_ptr<AppState> state, const std::filesystem::path& data_dir,
                                         const Result<std::filesystem::path>& daemon);
// Start-up with auto-start off: changes the slot only when a bridge answers.
void adopt_running_bridge(const std::filesystem::path& data_dir);

// Serves the bridge in this process, its methods over `state` (its configuration slot gives
// the host its store; an empty state serves methods that answer not ready); on failure adopts
// a bridge that answers meanwhile, else records `Stopped`. Never fails.
BridgeHostOutcome start_in_process_host(const std::filesystem::path& data_dir, std::shared_ptr<AppState> state,
                                        std::string_view reason);
// Releases the in-process host and records `Stopped`, only while the slot says `RunningApp`.
void stop_in_process_bridge();

// The agent-service operation lock: a start or stop of the service holds it for its whole job,
// and the reaper for its look at the slot, so a daemon that ends because a stop asked it to is
// never taken for one that died.
PoisonMutex<NoData>& agent_service_operation_lock();

// The body of the "otld-reaper" thread: waits for the child, then marks the service
// unavailable (or adopts another bridge) unless the slot was written since `generation`.
void run_otld_reaper(pid_t child, std::filesystem::path data_dir, std::string address, std::uint64_t generation);

}  // namespace otl::app
