// Saved hosts and the host steps shared by the methods that reach a host.
#include <utility>

#include "otl/agent_methods/dispatch.hpp"
#include "otl/core/text.hpp"
#include "otl/session/connect.hpp"
#include "otl/store/with_store.hpp"

namespace otl::agent {

namespace {

// Begins with a space because it is glued straight onto the end of a failure text. The empty-host
// failure goes without it.
constexpr std::string_view kHostsHint = " (use hosts.list to see the hosts this policy allows)";

// The lengths are compared first, so text of another length is turned down without building
// lowered copies. Bytes outside ASCII have to match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

asio::awaitable<Result<std::vector<store::ConnectionProfile>>> saved_connections(store::ConfigStoreSlot& slot) {
  co_return co_await store::with_config_store(slot, store::list_connection_profiles);
}

}  // namespace

// Ids get a complete pass before any name is looked at, so a name can't hide another host's id.
// With hosts {id "a1", name "b2"} and {id "b2", name "x"}, the text "b2" gives the second host
// although the first one's name matches too. The answer is a copy and doesn't depend on the vector
// afterwards.
Result<store::ConnectionProfile> match_saved_host(const std::vector<store::ConnectionProfile>& profiles,
                                                  std::string_view host_text) {
  const std::string_view wanted = trim_unicode(host_text);
  if (wanted.empty()) return err("Host must not be empty");
  for (const auto& p : profiles) {
    if (p.id == wanted) return p;
  }
  // Points into the caller's vector, which stays unchanged during the loop.
  const store::ConnectionProfile* found = nullptr;
  for (const auto& p : profiles) {
    if (!equal_ignoring_ascii_case(p.name, wanted)) continue;
    // A second match ends the search with a failure instead of letting stored order decide: with
    // hosts named "Web" and "web", the text "WEB" reaches neither.
    if (found) {
      return err("Host name is ambiguous: " + std::string(wanted) + " matches several saved hosts" +
                 std::string(kHostsHint));
    }
    found = &p;
  }
  if (!found) return err("Host not found: " + std::string(wanted) + std::string(kHostsHint));
  return *found;
}

// The values are positional and must follow the field order of HostSummary. Neighbouring fields
// share types, such as the three flags, so a swapped pair would still compile. Of the jump hosts
// only their number is carried over.
HostSummary host_summary_of(const store::ConnectionProfile& p) {
  return HostSummary{p.id,           p.name,         p.host,          p.port,          p.username,
                     p.auth_type,    p.host_key_policy, p.has_password, p.has_passphrase, p.has_private_key,
                     p.jump.size()};
}

asio::awaitable<Result<std::vector<HostSummary>>> list_saved_hosts(store::ConfigStoreSlot& slot) {
  OTL_CO_ASSIGN(auto profiles, co_await saved_connections(slot));
  std::vector<HostSummary> out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) out.push_back(host_summary_of(p));
  co_return out;
}

// Takes the vector by value so that the kept entries can be moved out of it. check_host_policy
// answers a refusal, so an empty answer means the host is allowed.
std::vector<HostSummary> filter_allowed_hosts(std::vector<HostSummary> hosts, const AgentPolicy& policy) {
  std::vector<HostSummary> out;
  for (auto& h : hosts) {
    if (!check_host_policy(policy, h.id, h.name)) out.push_back(std::move(h));
  }
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
json::Json summarize_saved_hosts(const std::vector<HostSummary>& hosts) {
  json::Json out = json::Json::array();
  for (const auto& h : hosts) {
    out.push_back(json::Json{{"id", h.id},
                             {"name", h.name},
                             {"host", h.host},
                             {"port", h.port},
                             {"username", h.username},
                             {"authType", h.auth_type},
                             {"hostKeyPolicy", h.host_key_policy},
                             {"hasPassword", h.has_password},
                             {"hasPassphrase", h.has_passphrase},
                             {"hasPrivateKey", h.has_private_key},
                             {"jumpHops", h.jump_hops}});
  }
  return out;
}

asio::awaitable<std::optional<store::ConnectionProfile>> resolve_saved_host(BridgeCall& call, std::string_view host) {
  // Copied before the store read suspends, so the matching afterwards doesn't depend on the
  // caller's buffer.
  const std::string host_text(host);
  auto profiles = co_await saved_connections(call.methods->state->config_store);
  if (!profiles) {
    send_bridge_failure(*call.queue, call.id(), profiles.error());
    co_return std::nullopt;
  }
  auto matched = match_saved_host(*profiles, host_text);
  if (!matched) {
    send_bridge_failure(*call.queue, call.id(), matched.error());
    co_return std::nullopt;
  }
  co_return std::move(*matched);
}

// Records the matched profile's id and not the text the client typed, so a host reached by id or
// by name leaves the same host in the audit log.
AuditEntry host_request_entry(const BridgeCall& call, const store::ConnectionProfile& profile) {
  AuditEntry entry = new_audit_entry(call.method(), call.id());
  audit_set_host(entry, profile.id);
  return entry;
}

// The denied mark goes on a copy, which leaves the caller's entry unmarked. The audit is awaited
// before the refusal is queued, so the client can't read the answer ahead of that step.
asio::awaitable<void> refuse_request(BridgeCall& call, const AuditEntry& entry, const PolicyRefusal& refusal) {
  AuditEntry denied = entry;
  audit_mark_denied(denied, refusal.reason);
  co_await audit(call, std::move(denied));
  send_bridge_error_info(*call.queue, call.id(), refusal);
}

asio::awaitable<bool> enforce_host_and_command_policy(BridgeCall& call, const AuditEntry& entry,
                                                      const store::ConnectionProfile& profile,
                                                      std::string_view command) {
  auto refusal = check_host_policy(call.policy, profile.id, profile.name);
  // The command rules run only when the host rules passed, so a request that breaks both is
  // refused with the host's reason.
  if (!refusal) refusal = check_command_rules(call.policy, command);
  if (!refusal) co_return true;
  co_await refuse_request(call, entry, *refusal);
  co_return false;
}

// Marks a copy, because the same request entry is used again for the completion line if the
// connection then fails.
asio::awaitable<void> audit_admitted(BridgeCall& call, const AuditEntry& entry) {
  AuditEntry allowed = entry;
  audit_mark_allowed(allowed, "allowed");
  co_await audit(call, std::move(allowed));
}

asio::awaitable<Result<void>> connect_saved_host_for_request(const session::SessionContext& sessions,
                                                             std::string connection_id) {
  // Only the id is given: connect_session loads the saved connection with its secrets. The
  // session stays registered for later requests and for the desktop program.
  session::ConnectRequest request;
  request.connection_id = std::move(connection_id);
  request.auth_type = store::default_auth_type();
  request.host_key_policy = store::default_host_key_policy();
  auto connect = session::connect_session(sessions, std::move(request), false);
  OTL_CO_TRY(co_await std::move(connect));
  co_return ok();
}

asio::awaitable<bool> connect_for_request(BridgeCall& call, const AuditEntry& entry,
                                          const store::ConnectionProfile& profile) {
  auto connected = co_await connect_saved_host_for_request(call.methods->sessions, profile.id);
  if (connected) co_return true;
  // Mapped once, so the code in the audit line and the code sent to the client are the same.
  const event::Error failure = bridge_error_of(connected.error());
  AuditEntry completion = audit_completion_entry(entry);
  audit_set_reason(completion, failure.code);
  co_await audit(call, std::move(completion));
  write_bridge_event(*call.queue, Envelope{call.id(), failure});
  co_return false;
}

// Each step relies on the one before: the entry needs the profile, and the policy and approval
// steps need the entry. Connecting comes last, so a request that is refused or not approved opens
// no session. After connected, steps.profile and steps.entry are filled for the caller's own run.
asio::awaitable<HostReached> reach_saved_host(BridgeCall& call, CommandHostSteps& steps) {
  auto resolved = co_await resolve_saved_host(call, steps.host);
  if (!resolved) co_return HostReached::ended;
  steps.profile = std::move(resolved);
  steps.entry = host_request_entry(call, *steps.profile);
  // Runs ahead of the policy step so that a denied line also carries the method's own fields. The
  // test matters because calling an empty std::function throws.
  if (steps.describe) steps.describe(steps.entry);
  const bool allowed = co_await enforce_host_and_command_policy(call, steps.entry, *steps.profile, steps.command);
  if (!allowed) co_return HostReached::ended;
  // Reached only after the rules passed, so nobody is asked to decide on a request that policy
  // refuses anyway.
  const ApprovalOutcome approval = co_await await_approval(call, steps.entry, *steps.profile, steps.shown);
  switch (approval) {
    case ApprovalOutcome::proceed: break;
    case ApprovalOutcome::answered: co_return HostReached::ended;
    case ApprovalOutcome::client_gone: co_return HostReached::client_gone;
  }
  // Comes before connecting, so a request whose connection fails is audited twice: first as
  // allowed, then as a completion with the failure's code.
  co_await audit_admitted(call, steps.entry);
  const bool connected = co_await connect_for_request(call, steps.entry, *steps.profile);
  if (!connected) co_return HostReached::ended;
  co_return HostReached::connected;
}

}  // namespace otl::agent
