#pragma once
// The user's agent policy, agent-policy.json in the data directory, read again for every bridge
// request (nothing is cached), and the rule checks the dispatcher and the methods apply.
//
// Order for one request: load (a failure refuses every method, ping included, with
// "policy_error"); the read-only gate; after the parameters are decoded and the host resolved,
// the host, command or network checks; in ask mode the approval wait; then the method.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

inline constexpr std::string_view kPolicyFileName = "agent-policy.json";
inline constexpr std::uint64_t kDefaultApprovalTimeoutSec = 300;
inline constexpr std::uint64_t kMaxApprovalTimeoutSec = 86400;
inline constexpr std::uint64_t kDefaultForwardTtlSec = 600;

// The file as written. Every member is optional; unknown keys are refused at every level.
struct HostsFile {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
struct CommandsFile {
  std::vector<std::string> allow_contains;
  std::vector<std::string> deny_contains;
};
struct NetworkFile {
  std::vector<std::string> allow_destinations;
  std::optional<std::uint64_t> max_ttl_sec{};
};
struct PolicyFile {
  std::optional<std::string> mode{};
  std::optional<HostsFile> hosts{};
  std::optional<CommandsFile> commands{};
  std::optional<NetworkFile> network{};
  std::optional<std::uint64_t> approval_timeout_sec{};
  std::optional<bool> audit{};
};

enum class PolicyMode { allow, read_only, ask };

// The resolved policy. List entries are trimmed and ASCII lower-cased; destinations are in the
// normal form host:port. The default (no file) allows everything and audits.
struct AgentPolicy {
  PolicyMode mode = PolicyMode::allow;
  std::vector<std::string> hosts_allow;
  std::vector<std::string> hosts_deny;
  std::vector<std::string> commands_allow_contains;
  std::vector<std::string> commands_deny_contains;
  std::vector<std::string> network_allow_destinations;
  std::optional<std::uint64_t> max_ttl_sec;
  std::uint64_t approval_timeout_sec = kDefaultApprovalTimeoutSec;  // 1 to 86400
  bool audit = true;
  bool operator==(const AgentPolicy&) const = default;
};

// A rule's refusal: the code and message go to the client, the reason word to the audit line.
struct PolicyRefusal {
  std::string message;
  std::string code = "policy_denied";
  std::string reason;
  bool operator==(const PolicyRefusal&) const = default;
};

std::filesystem::path agent_policy_path(const std::filesystem::path& data_dir);

// The policy of the data directory; a missing file gives the default policy. The failure text
// is the load message (for example "it cannot be read: {}"); policy_unusable_message wraps it
// for the client together with the path.
Result<AgentPolicy> load_agent_policy(const std::filesystem::path& data_dir);
// The same from the file's text (leading U+FEFF marks are dropped first).
Result<AgentPolicy> parse_agent_policy(std::string_view text);
// "The agent policy {path} cannot be used: {message}. Every agent bridge request is refused
// until the file is fixed or removed"; sent with code "policy_error".
std::string policy_unusable_message(const std::filesystem::path& policy_path, std::string_view message);

// Entries trimmed and ASCII lower-cased, in order, duplicates kept; an entry that is empty after
// trimming fails with "{list_name} must not contain an empty entry".
Result<std::vector<std::string>> check_policy_list_entries(const std::vector<std::string>& list,
                                                           std::string_view list_name);

// host:port with the host trimmed and ASCII lower-cased, brackets dropped ("[::1]:22" gives
// "::1:22"), the port 1-65535 in plain decimal; nothing when the text is not of that form.
std::optional<std::string> parse_destination_pattern(std::string_view text);

// True exactly for ssh.exec, net.open, task.run, agent.run, task.retry and task.cancel.
bool is_write_method(std::string_view method);

// The read-only gate: a write method in read-only mode is refused with reason "read_only".
std::optional<PolicyRefusal> check_read_only(const AgentPolicy& policy, std::string_view method);

// Deny first ("host_denied"), then the allow list when it is set ("host_not_allowed"); whole-text
// equality of the trimmed, lower-cased id or name.
std::optional<PolicyRefusal> check_host_policy(const AgentPolicy& policy, std::string_view host_id,
                                               std::string_view host_name);

// Substring rules on the ASCII lower-cased command: denyContains ("command_denied"), then
// allowContains when it is set ("command_not_allowed").
std::optional<PolicyRefusal> check_command_rules(const AgentPolicy& policy, std::string_view command);

// The destination against allowDestinations ("destination_not_allowed") and the requested TTL
// (absent or 0 means none) against maxTtlSec ("ttl_exceeds_max"; a longer TTL is refused, not
// shortened). On success the effective TTL: the requested one, else maxTtlSec, else 600.
struct NetworkCheck {
  std::uint64_t ttl_sec = 0;
  std::optional<PolicyRefusal> refusal{};
};
NetworkCheck check_network_policy(const AgentPolicy& policy, std::string_view destination,
                                  std::optional<std::uint64_t> requested_ttl_sec);

// How a host refusal reads for a task method (task.status, task.logs, task.cancel, task.retry):
// the reason word is kept, the message names the policy file and the word.
PolicyRefusal task_host_refusal(const PolicyRefusal& host_refusal);

}  // namespace otl::agent
