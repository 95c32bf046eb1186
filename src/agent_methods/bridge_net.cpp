// net.open: a short-lived loopback forward to a destination seen from a saved host. The
// forward lives as long as the request's connection; the open phase is net_forward.cpp.
#include "otl/agent_methods/bridge_methods.hpp"
#include "otl/agent_remote/net_forward.hpp"
#include "otl/forward/hosts.hpp"
#include "otl/forward/tunnel.hpp"

namespace otl::agent {

namespace {

// A failure after the admission: its completion line, then the error.
asio::awaitable<After> answer_failure(BridgeCall& call, AuditEntry completion, const std::string& text) {
  // The error text is classified once, so the audit reason and the code sent to the client agree.
  const event::Error failure = bridge_error_of(text);
  audit_set_reason(completion, failure.code);
  co_await audit(call, std::move(completion));
  write_bridge_event(*call.queue, Envelope{call.id(), failure});
  co_return After::keep_open;
}

}  // namespace

asio::awaitable<After> run_net_open(BridgeCall& call, const NetOpenParams& params) {
  // The destination is parsed before the host is resolved; a malformed one is answered without an
  // audit line. The parsed host and port are used for the tunnel later, while policy, approval and
  // audit see the text as given.
  auto dest = forward::parse_net_open_destination(params.dest);
  if (!dest) {
    send_bridge_error(*call.queue, call.id(), "validation", dest.error());
    co_return After::keep_open;
  }
  auto profile = co_await resolve_saved_host(call, params.host);
  if (!profile) co_return After::keep_open;

  AuditEntry entry = host_request_entry(call, *profile);
  // This entry carries the TTL as requested, since the policy has not yet settled the effective
  // one.
  audit_set_destination(entry, params.dest, params.ttl_sec);
  auto refusal = check_host_policy(call.policy, profile->id, profile->name);
  // The network check runs even when the host is already refused, but the host's refusal wins if
  // both refuse.
  const auto network = check_network_policy(call.policy, params.dest, params.ttl_sec);
  if (!refusal) refusal = network.refusal;
  if (refusal) {
    co_await refuse_request(call, entry, *refusal);
    co_return After::keep_open;
  }
  const std::uint64_t ttl = network.ttl_sec;

  ApprovalRequest shown;
  shown.dest = params.dest;
  // The approver sees the TTL that will apply, not the one the client asked for.
  shown.ttl_sec = ttl;
  switch (co_await await_approval(call, entry, *profile, shown)) {
    case ApprovalOutcome::proceed: break;
    case ApprovalOutcome::answered: co_return After::keep_open;
    case ApprovalOutcome::client_gone: co_return After::close;
  }
  // A fresh entry is built so that the admission line shows the effective TTL.
  AuditEntry admitted = host_request_entry(call, *profile);
  audit_set_destination(admitted, params.dest, ttl);
  co_await audit_admitted(call, admitted);

  // Every later line of the request is its completion, with the effective TTL.
  AuditEntry completion = audit_completion_entry(entry);
  audit_set_destination(completion, params.dest, ttl);

  auto connected = co_await connect_saved_host_for_request(call.methods->sessions, profile->id);
  if (!connected) co_return co_await answer_failure(call, completion, connected.error());
  // Local port 0 leaves the choice of a free port to the system; the answer below therefore
  // reports the port from the tunnel.
  auto tunnel = co_await forward::start_loopback_tunnel(call.methods->state, profile->id, dest->host, 0, dest->port,
                                                        std::nullopt);
  if (!tunnel) co_return co_await answer_failure(call, completion, tunnel.error());

  // The result goes out before the hold, because the client needs the local port while the forward
  // is up.
  send_bridge_result(*call.queue, call.id(),
                     net_open_answer(dest->host, dest->port, tunnel->local_port, tunnel->id, profile->id, ttl));
  // This wait lasts as long as the forward does, and the reason it returns goes into the
  // completion line.
  const std::string reason =
      co_await hold_net_open_forward(call.methods->state, tunnel->id, ttl, call.reader, call.queue.get(), call.id());
  audit_set_reason(completion, reason);
  co_await audit(call, std::move(completion));
  co_return After::close;
}

}  // namespace otl::agent
