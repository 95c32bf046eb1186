/*
 * Turns policy text into an AgentPolicy and decides from it whether a method, host, command or
 * network destination is allowed. Parsing brings each list entry to a normal form once, and the
 * checks bring their input to a matching form, so a match is a plain string comparison or a
 * substring search. A check answers with a refusal or with nothing, except the network check,
 * which answers with a refusal or the lifetime to use. A missing policy file gives the default
 * policy, while a file that cannot be read or parsed is an error.
 */
#include "otl/agent_files/policy.hpp"

#include "otl/agent_files/bridge_surface.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/port.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace fs = std::filesystem;

namespace {

using json::Node;
using json::RecordReader;
using json::UnknownKeys;

// A section written as an array or a plain value fails here with a type error, before a
// RecordReader is built on it.
void require_object(const Node& node, std::string_view name) {
  if (node.kind != Node::Kind::object) json::fail_type(node, "struct " + std::string(name));
}

std::string lower_trimmed(std::string_view text) { return ascii_lower(trim_unicode(text)); }

// The whole port text: an optional "+", then decimal digits only, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_port_text(text);
  // An empty optional does not compare equal to 0, so it passes through unchanged; a parsed 0
  // becomes "no port".
  if (value == 0) return std::nullopt;
  return value;
}

// The comparison is exact, so the caller must pass the value in the same normal form as the list,
// trimmed and in lower case.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

// One list of the file, where its checked entries go, and the normal form of one entry (the
// failure when it has none; blank entries are refused before).
struct PolicyList {
  std::string_view name;
  // Both pointers are borrowed and must outlive the row. check_policy_list reads entries but does
  // not touch out, which may therefore be null when the caller uses the returned list directly.
  const std::vector<std::string>* entries;
  std::vector<std::string>* out;
  Result<std::string> (*normal)(std::string_view list_name, const std::string& entry);
};

Result<std::string> lower_case_entry(std::string_view, const std::string& entry) { return lower_trimmed(entry); }

Result<std::string> destination_entry(std::string_view list_name, const std::string& entry) {
  auto normal = parse_destination_pattern(entry);
  if (!normal) return err(std::string(list_name) + " entry `" + entry + "` is not host:port");
  return std::move(*normal);
}

// Stops at the first bad entry and returns its error, so a caller gets a complete list or none.
// Order and duplicates are kept.
Result<std::vector<std::string>> check_policy_list(const PolicyList& list) {
  std::vector<std::string> out;
  out.reserve(list.entries->size());
  for (const auto& entry : *list.entries) {
    // An empty string is found in every command, so a blank entry would make a deny list refuse
    // all commands and an allow list accept all of them.
    if (trim_unicode(entry).empty()) return err(std::string(list.name) + " must not contain an empty entry");
    OTL_ASSIGN(auto normal, list.normal(list.name, entry));
    out.push_back(std::move(normal));
  }
  return out;
}

}  // namespace

void read_value(const Node& node, HostsFile& out) {
  require_object(node, "HostsFile");
  // The count goes with the number of keys read below, here and in the other readers, so a new key
  // means changing both.
  RecordReader r(node, "HostsFile", 2, UnknownKeys::refuse);
  r.optional("allow", out.allow);
  r.optional("deny", out.deny);
  r.done();
}

void read_value(const Node& node, CommandsFile& out) {
  require_object(node, "CommandsFile");
  RecordReader r(node, "CommandsFile", 2, UnknownKeys::refuse);
  r.optional("allowContains", out.allow_contains);
  r.optional("denyContains", out.deny_contains);
  r.done();
}

void read_value(const Node& node, NetworkFile& out) {
  require_object(node, "NetworkFile");
  RecordReader r(node, "NetworkFile", 2, UnknownKeys::refuse);
  r.optional("allowDestinations", out.allow_destinations);
  // A written 0 stays distinct from an absent key, which parse_agent_policy relies on to refuse
  // the 0.
  r.optional("maxTtlSec", out.max_ttl_sec);
  r.done();
}

// Absent keys stay empty in PolicyFile; the defaults are filled in later by parse_agent_policy.
void read_value(const Node& node, PolicyFile& out) {
  require_object(node, "PolicyFile");
  RecordReader r(node, "PolicyFile", 6, UnknownKeys::refuse);
  r.optional("mode", out.mode);
  r.optional("hosts", out.hosts);
  r.optional("commands", out.commands);
  r.optional("network", out.network);
  r.optional("approvalTimeoutSec", out.approval_timeout_sec);
  r.optional("audit", out.audit);
  r.done();
}

fs::path agent_policy_path(const fs::path& data_dir) { return data_dir / kPolicyFileName; }

Result<AgentPolicy> parse_agent_policy(std::string_view text) {
  // JSON has no place for a byte order mark, so leading ones are dropped, even when repeated.
  constexpr std::string_view kBom = "\xef\xbb\xbf";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto file = json::read_document<PolicyFile>(text);
  if (!file) {
    return err("it is not a valid policy document (unknown keys are refused, so a typo cannot be ignored): " +
               file.error());
  }
  AgentPolicy policy;
  // Without the key the default mode of AgentPolicy stays. A written mode is trimmed and put in
  // lower case, so " Ask " is accepted, while an unknown word is an error and does not fall back
  // to a default.
  if (file->mode) {
    std::string mode = lower_trimmed(*file->mode);
    if (mode == "allow") policy.mode = PolicyMode::allow;
    else if (mode == "read-only") policy.mode = PolicyMode::read_only;
    else if (mode == "ask") policy.mode = PolicyMode::ask;
    else return err("mode `" + mode + "` must be \"allow\", \"read-only\" or \"ask\"");
  }
  // An absent section behaves like an empty one. These copies must live as long as the table
  // below, which points into them.
  const HostsFile hosts = file->hosts.value_or(HostsFile{});
  const CommandsFile commands = file->commands.value_or(CommandsFile{});
  const NetworkFile network = file->network.value_or(NetworkFile{});
  // Every list in file order: its entries trimmed, none blank, each put in its normal form.
  const PolicyList lists[] = {
      {"hosts.allow", &hosts.allow, &policy.hosts_allow, lower_case_entry},
      {"hosts.deny", &hosts.deny, &policy.hosts_deny, lower_case_entry},
      {"commands.allowContains", &commands.allow_contains, &policy.commands_allow_contains, lower_case_entry},
      {"commands.denyContains", &commands.deny_contains, &policy.commands_deny_contains, lower_case_entry},
      {"network.allowDestinations", &network.allow_destinations, &policy.network_allow_destinations,
       destination_entry},
  };
  // The first failing list ends the parse. The policy is still local at this point, so a
  // half-filled one never reaches the caller.
  for (const auto& list : lists) {
    OTL_ASSIGN(*list.out, check_policy_list(list));
  }
  // An absent limit does not compare equal to 0, so this refuses just a written 0.
  if (network.max_ttl_sec == 0u) {
    return err("network.maxTtlSec must be greater than 0; remove the key (default 600s) instead of setting 0");
  }
  policy.max_ttl_sec = network.max_ttl_sec;
  if (file->approval_timeout_sec) {
    std::uint64_t timeout = *file->approval_timeout_sec;
    if (timeout == 0) {
      return err("approvalTimeoutSec must be greater than 0; remove the key (default " +
                 std::to_string(kDefaultApprovalTimeoutSec) + "s) instead of setting 0");
    }
    // The maximum itself is still accepted.
    if (timeout > kMaxApprovalTimeoutSec) {
      return err("approvalTimeoutSec must not exceed " + std::to_string(kMaxApprovalTimeoutSec) + " (24 hours), got " +
                 std::to_string(timeout) +
                 "; a longer wait would keep the request and its connection parked for the life of the process");
    }
    policy.approval_timeout_sec = timeout;
  }
  // Auditing is on unless the file turns it off explicitly.
  policy.audit = file->audit.value_or(true);
  return policy;
}

Result<AgentPolicy> load_agent_policy(const fs::path& data_dir) {
  ReadFileError error;
  auto text = read_file(agent_policy_path(data_dir), &error);
  if (!text) {
    // Only a missing file means "no policy". Other read failures are reported, because falling
    // back to the defaults would silently drop the rules in an existing file.
    if (error.not_found) return AgentPolicy{};
    return err("it cannot be read: " + error.system);
  }
  if (!is_valid_utf8(*text)) return err("it cannot be read: stream did not contain valid UTF-8");
  return parse_agent_policy(*text);
}

std::string policy_unusable_message(const fs::path& policy_path, std::string_view message) {
  return "The agent policy " + policy_path.string() + " cannot be used: " + std::string(message) +
         ". Every agent bridge request is refused until the file is fixed or removed";
}

// Applies the rules for host and command lists to a list from elsewhere and returns the trimmed,
// lower-case entries. list_name appears only in the error text.
Result<std::vector<std::string>> check_policy_list_entries(const std::vector<std::string>& list,
                                                           std::string_view list_name) {
  return check_policy_list({list_name, &list, nullptr, lower_case_entry});
}

// Gives one spelling for each destination, so the policy entry and the requested destination can
// be compared as text. " DB.Local : 5432 " becomes "db.local:5432". Text without both a host and a
// valid port gives nothing.
std::optional<std::string> parse_destination_pattern(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:22" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port is "22". The result is "::1:22", without brackets.
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    port = rest.substr(1);
  } else {
    // The first colon splits host and port, so an IPv6 address needs brackets: "fe80::1:22" would
    // leave ":1:22" as the port, which is not a number.
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::string host_text = lower_trimmed(host);
  if (host_text.empty()) return std::nullopt;
  auto number = parse_port(trim_unicode(port));
  if (!number) return std::nullopt;
  return host_text + ":" + std::to_string(*number);
}

// A method without a row in the bridge table counts as not writing, so check_read_only gives no
// refusal for it.
bool is_write_method(std::string_view method) {
  const BridgeMethodRow* row = find_bridge_method(method);
  return row && row->writes;
}

std::optional<PolicyRefusal> check_read_only(const AgentPolicy& policy, std::string_view method) {
  if (policy.mode != PolicyMode::read_only || !is_write_method(method)) return std::nullopt;
  return PolicyRefusal{.message = std::string(method) + " is refused: " + std::string(kPolicyFileName) +
                                  " sets mode to \"read-only\", so only hosts.list, task.status, task.logs and ping are "
                                  "available. Edit the policy file to allow write operations",
                       .reason = "read_only"};
}

// A rule matches on either the id or the name. Deny is tested before allow, so a host on both
// lists is refused.
std::optional<PolicyRefusal> check_host_policy(const AgentPolicy& policy, std::string_view host_id,
                                               std::string_view host_name) {
  const std::string_view id = trim_unicode(host_id);
  const std::string_view name = trim_unicode(host_name);
  // The lower-case copies are for matching; the messages keep the spelling that was passed in.
  const std::string lower_id = ascii_lower(id);
  const std::string lower_name = ascii_lower(name);
  const std::string named = "Host `" + std::string(id) + "` (" + std::string(name) + ") ";
  if (contains(policy.hosts_deny, lower_id) || contains(policy.hosts_deny, lower_name)) {
    return PolicyRefusal{.message = named + "is denied by " + std::string(kPolicyFileName) + " hosts.deny",
                         .reason = "host_denied"};
  }
  // An empty allow list places no restriction, so a host that is not denied passes.
  if (policy.hosts_allow.empty()) return std::nullopt;
  if (contains(policy.hosts_allow, lower_id) || contains(policy.hosts_allow, lower_name)) return std::nullopt;
  return PolicyRefusal{.message = named + "is not in " + std::string(kPolicyFileName) + " hosts.allow",
                       .reason = "host_not_allowed"};
}

// Entries match anywhere in the command, not as whole words: a deny entry "rm" also refuses
// "format c". Deny entries are tested first and win over allow entries.
std::optional<PolicyRefusal> check_command_rules(const AgentPolicy& policy, std::string_view command) {
  const std::string lower = ascii_lower(command);
  for (const auto& entry : policy.commands_deny_contains) {
    if (lower.find(entry) != std::string::npos) {
      return PolicyRefusal{.message = "Command is refused: it contains `" + entry + "`, which " +
                                      std::string(kPolicyFileName) + " commands.denyContains blocks",
                           .reason = "command_denied"};
    }
  }
  // Without allow entries whatever was not denied passes; with them, one match is enough.
  if (policy.commands_allow_contains.empty()) return std::nullopt;
  for (const auto& entry : policy.commands_allow_contains) {
    if (lower.find(entry) != std::string::npos) return std::nullopt;
  }
  return PolicyRefusal{.message = "Command is refused: " + std::string(kPolicyFileName) +
                                  " commands.allowContains is set and none of its entries match",
                       .reason = "command_not_allowed"};
}

NetworkCheck check_network_policy(const AgentPolicy& policy, std::string_view destination,
                                  std::optional<std::uint64_t> requested_ttl_sec) {
  // With an empty list the destination is not parsed at all, so its form is not checked here.
  if (!policy.network_allow_destinations.empty()) {
    auto normal = parse_destination_pattern(destination);
    if (!normal) {
      return {.refusal = PolicyRefusal{.message = "Destination `" + std::string(destination) + "` cannot be matched against " +
                                                  std::string(kPolicyFileName) +
                                                  " network.allowDestinations (expected host:port)",
                                       .reason = "destination_not_allowed"}};
    }
    if (!contains(policy.network_allow_destinations, *normal)) {
      return {.refusal = PolicyRefusal{.message = "Destination " + *normal + " is not in " +
                                                  std::string(kPolicyFileName) + " network.allowDestinations",
                                       .reason = "destination_not_allowed"}};
    }
  }
  // A requested lifetime of 0 is treated as no request.
  const bool given = requested_ttl_sec && *requested_ttl_sec != 0;
  if (policy.max_ttl_sec) {
    // The configured maximum also serves as the default: with maxTtlSec 7200, a request without a
    // lifetime gets 7200, not the general default. A request for exactly 7200 passes and 7201 is
    // refused.
    if (!given) return {*policy.max_ttl_sec, std::nullopt};
    if (*requested_ttl_sec <= *policy.max_ttl_sec) return {*requested_ttl_sec, std::nullopt};
    return {.refusal = PolicyRefusal{.message = "TTL " + std::to_string(*requested_ttl_sec) + "s exceeds " +
                                                std::string(kPolicyFileName) + " network.maxTtlSec (" +
                                                std::to_string(*policy.max_ttl_sec) + "s); it is refused, not shortened",
                                     .reason = "ttl_exceeds_max"}};
  }
  // Without a configured maximum the requested lifetime is returned uncapped.
  return {given ? *requested_ttl_sec : kDefaultForwardTtlSec, std::nullopt};
}

// Keeps the reason code but not the original message, which contains the id and name of the host.
PolicyRefusal task_host_refusal(const PolicyRefusal& host_refusal) {
  return PolicyRefusal{.message = "This task belongs to a host that " + std::string(kPolicyFileName) + " refuses (" +
                                  host_refusal.reason + "). Use hosts.list to see the hosts this policy allows",
                       .reason = host_refusal.reason};
}

}  // namespace otl::agent
