#pragma once
// The request dispatcher of the agent bridge and the steps every method body shares: the
// answer routines, the parameter readers, the host steps (resolve, audit, policy, approval,
// connect) and the audit switch. A method body receives a BridgeCall and calls these; see
// bridge_methods.hpp for the bodies other files fill.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/agent_files/audit.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent_files/params.hpp"
#include "otl/agent_files/policy.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"
#include "otl/session/context.hpp"
#include "otl/store/config_store.hpp"

namespace otl::agent {

// What the methods reach beyond the bridge host: the program's state (configuration slot,
// tunnels) and the session routines' view of it. Both programs that serve build it from their
// own AppState: `{state, app::session_context(state)}`.
struct BridgeMethodsContext {
  std::shared_ptr<app::AppState> state;
  session::SessionContext sessions;
};

// The dispatcher that serves every bridge method over `context`.
std::shared_ptr<BridgeDispatcher> make_bridge_dispatcher(BridgeMethodsContext context);

// Whether the connection reads another request after this one.
enum class After { keep_open, close };

// One request as a method body sees it; lives until the dispatch returns. The queue may be
// kept beyond that by work that outlives the request (a task whose client left): lines pushed
// after the connection closed are dropped.
struct BridgeCall {
  Request request;
  std::shared_ptr<const BridgeContext> bridge;  // data directory, task store, running tasks
  std::shared_ptr<EventQueue> queue;
  BridgeReader* reader = nullptr;  // watch_client_disconnect for long waits
  std::shared_ptr<const BridgeMethodsContext> methods;
  AgentPolicy policy;  // loaded for this request

  const std::string& id() const { return request.id; }
  const std::string& method() const { return request.method; }
  const std::filesystem::path& data_dir() const { return bridge->data_dir; }
};

// Runs one authenticated request through its method.
asio::awaitable<After> dispatch_bridge_request(BridgeCall& call);

// --- Answers. Each queues one envelope with the request's id; none waits or fails.
void send_bridge_error(EventQueue& queue, std::string_view id, std::string_view code, std::string_view message);
void send_bridge_error_info(EventQueue& queue, std::string_view id, const PolicyRefusal& refusal);
void send_bridge_result(EventQueue& queue, std::string_view id, json::Json data);
// The failure text of another component as an error: bridge_error_of(text).
void send_bridge_failure(EventQueue& queue, std::string_view id, std::string_view text);
void send_bridge_notice(EventQueue& queue, std::string_view id, std::string_view message);

// --- Parameters. Each answers the record, or nothing once it has queued the validation error
// "Invalid parameters for {method}: {description}".
std::optional<ExecParams> read_exec_params(BridgeCall& call);
std::optional<NetOpenParams> read_net_open_params(BridgeCall& call);
std::optional<TaskRunParams> read_task_run_params(BridgeCall& call);
std::optional<AgentRunParams> read_agent_run_params(BridgeCall& call);
std::optional<TaskIdParams> read_task_id_params(BridgeCall& call);
std::optional<TaskLogsParams> read_task_logs_params(BridgeCall& call);

// --- Audit. The line is appended (on the blocking pool) only when the policy's audit switch
// is on.
asio::awaitable<void> audit(BridgeCall& call, AuditEntry entry);

// --- Saved hosts.
// The saved connection a host text names: the trimmed text equal to an id (byte for byte,
// first in stored order), else to exactly one name with ASCII letters compared without case.
// The failure is the text the client reads ("Host must not be empty", "Host not found: ...",
// "Host name is ambiguous: ...").
Result<store::ConnectionProfile> match_saved_host(const std::vector<store::ConnectionProfile>& profiles,
                                                  std::string_view host_text);

// One saved connection as hosts.list shows it: names, address and credential flags, no secret.
struct HostSummary {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth_type;
  std::string host_key_policy;
  bool has_password = false;
  bool has_passphrase = false;
  bool has_private_key = false;
  std::uint64_t jump_hops = 0;
  bool operator==(const HostSummary&) const = default;
};
HostSummary host_summary_of(const store::ConnectionProfile& profile);
// Every saved connection in stored order, read through the slot (which re-reads config.json
// when another process changed it); the failure is the store's text.
asio::awaitable<Result<std::vector<HostSummary>>> list_saved_hosts(store::ConfigStoreSlot& slot);
// The entries that check_host_policy accepts, in the same order.
std::vector<HostSummary> filter_allowed_hosts(std::vector<HostSummary> hosts, const AgentPolicy& policy);
// A JSON array, one object per entry; generic, so each object's keys are in byte order.
json::Json summarize_saved_hosts(const std::vector<HostSummary>& hosts);

// --- Host steps, in this order, once a method's own parameter checks have passed.
// H1: the saved connection, or nothing once the failure has been answered.
asio::awaitable<std::optional<store::ConnectionProfile>> resolve_saved_host(BridgeCall& call, std::string_view host);
// H2: the request entry (phase "request") with host = the connection's id; the method adds
// its own fields (command digest, cwd, destination, ...).
AuditEntry host_request_entry(const BridgeCall& call, const store::ConnectionProfile& profile);
// H3 for the command methods: host rules, then the command rules on `command`. On a refusal
// the denied line has been audited and the refusal answered; answers whether allowed.
asio::awaitable<bool> enforce_host_and_command_policy(BridgeCall& call, const AuditEntry& entry,
                                                      const store::ConnectionProfile& profile,
                                                      std::string_view command);
// A refusal of any rule: audits a denied copy of the entry with the refusal's reason and
// answers the refusal (for H3 of methods with other rules, such as net.open).
asio::awaitable<void> refuse_request(BridgeCall& call, const AuditEntry& entry, const PolicyRefusal& refusal);

// H4: what a parked request shows the person who decides (all optional).
struct ApprovalRequest {
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> dest;
  std::optional<std::uint64_t> ttl_sec;
  std::optional<std::string> display;
};
enum class ApprovalOutcome {
  proceed,      // run the request
  answered,     // an error has been sent; the connection stays open
  client_gone,  // the client left while parked; nothing was sent
};
// Answers proceed at once unless the policy's mode is ask and the method is a write method
// other than task.cancel; otherwise parks the request until a decision, the time limit or the
// client's leaving.
asio::awaitable<ApprovalOutcome> await_approval(BridgeCall& call, const AuditEntry& entry,
                                                const store::ConnectionProfile& profile,
                                                const ApprovalRequest& shown);
// H5: the entry marked allowed with reason "allowed", audited.
asio::awaitable<void> audit_admitted(BridgeCall& call, const AuditEntry& entry);
// H6: a live session of the saved connection in the session registry under its id (reused or
// opened; it stays after the request). The failure is connect_session's text.
asio::awaitable<Result<void>> connect_saved_host_for_request(const session::SessionContext& sessions,
                                                             std::string connection_id);
// H6 as a step: on a failure audits a completion line with the failure's code as reason and
// answers the failure; answers whether the session is up.
asio::awaitable<bool> connect_for_request(BridgeCall& call, const AuditEntry& entry,
                                          const store::ConnectionProfile& profile);

// H1 to H6 for a method whose policy step is the host and command rules.
struct CommandHostSteps {
  std::string_view host;     // the request's host text
  std::string_view command;  // checked by the command rules
  std::function<void(AuditEntry&)> describe;  // H2: the method's own fields
  ApprovalRequest shown;                      // H4
  // Filled as the steps pass:
  std::optional<store::ConnectionProfile> profile;
  AuditEntry entry;
};
enum class HostReached {
  connected,    // H7 may run
  ended,        // answered (or refused) already
  client_gone,  // the approval wait saw the client leave; nothing was sent
};
asio::awaitable<HostReached> reach_saved_host(BridgeCall& call, CommandHostSteps& steps);

}  // namespace otl::agent
