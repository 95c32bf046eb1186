/*
 * Builds a complete SSH session: it validates the request, walks the jump hosts, connects and
 * authenticates the target, starts SFTP and puts the result in the session registry. Each hop
 * opens a channel to the next, and the target's connection runs through the last one.
 * connect_session owns the list of hops and tears it down on failure, while open_ssh_transport
 * fills it and closes the target itself. The registry lock is held only for short lookups and the
 * final swap, never across the network steps; forward_lock covers the last profile check and the
 * registration.
 */
#include "otl/session/connect.hpp"

#include <chrono>

#include <asio/this_coro.hpp>

#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/session/auth.hpp"
#include "otl/session/engine_error.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/session/teardown.hpp"
#include "otl/ssh/client_handler.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/store/with_store.hpp"

namespace otl::session {

namespace {

const std::string kSeconds = std::to_string(kNetworkStepSeconds);

// A step's failure: a timeout in the step's own words under the engine's code for it; any
// other failure with the engine's text after `failed`, in words for classify_session_error (a
// refused host key among them, whose wording the contract reads).
Err step_failed(const ssh::Error& e, const std::string& timed_out, const std::string& failed) {
  if (e.kind == ssh::ErrorKind::timeout) return err(coded(code_of(e.kind), timed_out));
  return err(failed + e.message);
}

// The host key check is bound to the host and port given here, so a server reached through a
// tunnel is still checked under its own address. Only the target is given a listener list; jump
// hosts keep the null default.
std::shared_ptr<ssh::Connection> new_connection(const asio::any_io_executor& ex, const std::string& host,
                                                std::uint16_t port, HostKeyPolicy policy,
                                                std::shared_ptr<ssh::RemoteForwardListenerList> listeners = nullptr) {
  auto handler =
      std::make_shared<ssh::SshClientHandler>(host_key_pin_hook(new_host_key_check(host, port, policy)), std::move(listeners));
  return ssh::Connection::create(ex, std::move(handler), build_client_config());
}

// The values are positional and must follow the member order of HopAuth. The nullopt is the
// credential name: a jump host has none, so password authentication with an empty password fails
// there without a keyring lookup.
HopAuth hop_auth(const JumpConnect& hop) {
  return HopAuth{hop.auth_type, hop.username,         hop.password, std::nullopt, hop.private_key,
                 hop.private_key_path, hop.passphrase, hop.agent};
}

}  // namespace

ssh::ConnectionOptions build_client_config() {
  ssh::ConnectionOptions o;
  o.step_timeout = std::chrono::seconds(kNetworkStepSeconds);
  o.request_timeout = std::chrono::seconds(kNetworkStepSeconds);
  // Three keepalives 15 seconds apart span 45 seconds, well inside the 120 second inactivity
  // timeout.
  o.keepalive_interval = std::chrono::seconds(15);
  o.keepalive_max = 3;
  o.inactivity_timeout = std::chrono::seconds(120);
  return o;
}

// Matching is exact: "TOFU" or an empty string is an error, and no policy is assumed in its place.
Result<HostKeyPolicy> parse_host_key_policy(std::string_view text) {
  if (text == "tofu") return HostKeyPolicy::tofu;
  if (text == "strict") return HostKeyPolicy::strict;
  if (text == "accept") return HostKeyPolicy::accept;
  return err("Host key policy must be tofu, strict, or accept");
}

// The validator receives the length of the key and whether there is any, not the key itself. A key
// path made only of blanks does not count as key material.
Result<void> check_jump_chain(std::string_view target_host, std::uint16_t target_port, const std::vector<JumpConnect>& hops) {
  std::vector<store::HopCheck> checks;
  checks.reserve(hops.size());
  for (const auto& hop : hops) {
    store::HopCheck c;
    c.host = hop.host;
    c.username = hop.username;
    c.auth_type = hop.auth_type;
    c.private_key_length = hop.private_key.size();
    c.port = hop.port;
    c.has_key_material = !hop.private_key.empty() || !trim_unicode(hop.private_key_path).empty();
    checks.push_back(std::move(c));
  }
  return store::validate_jump_chain(trim_unicode(target_host), target_port, checks);
}

std::string next_connection_id() { return "conn-" + std::to_string(next_process_counter()); }

// Brackets belong to the written form of an IPv6 address and not to the address to dial: " [::1] "
// gives "::1". The size check keeps a lone "[" from being cut.
std::string strip_host_brackets(std::string_view host) {
  std::string_view t = trim_unicode(host);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

// Hop 1 with host " bastion " and port 22 reads "Jump host 1 (bastion:22)".
std::string format_jump_label(std::size_t n, const JumpConnect& hop) {
  return "Jump host " + std::to_string(n) + " (" + std::string(trim_unicode(hop.host)) + ":" + std::to_string(hop.port) + ")";
}

// request and hops are held by reference across suspensions, so the caller must keep both alive
// until the awaitable finishes. hops must come in empty: an empty list is what marks the first
// hop, the one dialled directly. On failure it holds the hops reached so far, for the caller to
// tear down.
asio::awaitable<Result<TransportResult>> open_ssh_transport(const ConnectRequest& request, std::string host,
                                                            std::uint16_t port, HostKeyPolicy policy,
                                                            std::shared_ptr<ssh::RemoteForwardListenerList> listeners,
                                                            HopHandleList& hops) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t n = 0;
  for (const auto& hop : request.jump) {
    ++n;
    const std::string label = format_jump_label(n, hop);
    const std::string dial = strip_host_brackets(hop.host);
    auto connection = new_connection(ex, dial, hop.port, policy);
    if (hops.empty()) {
      auto connected = co_await connection->connect(dial, hop.port);
      if (!connected) {
        co_return step_failed(connected.error(), label + ": SSH connection timed out after " + kSeconds + " seconds",
                              label + ": SSH connection failed: ");
      }
    } else {
      // The previous hop dials this one on our behalf. The loopback address and port 0 fill the
      // originator fields that a direct-tcpip request has to carry.
      auto channel = co_await hops.back()->open_direct_tcpip(dial, hop.port, "127.0.0.1", 0);
      if (!channel) {
        co_return step_failed(channel.error(), label + ": channel timed out after " + kSeconds + " seconds",
                              label + ": could not open the next hop channel: ");
      }
      auto connected = co_await connection->connect_through(std::move(*channel));
      if (!connected) {
        co_return step_failed(connected.error(), label + ": SSH handshake timed out after " + kSeconds + " seconds",
                              label + ": SSH connection failed: ");
      }
    }
    // Added before authentication, so a hop that connects but is refused is still in the list the
    // caller tears down.
    hops.push_back(connection);
    auto authed = co_await authenticate_session(connection, hop_auth(hop));
    if (!authed.result) {
      const std::string& e = authed.result.error();
      // An error that already speaks of authentication gets only the label, as in "Jump host 1
      // (bastion:22): SSH authentication was rejected". Others get the prefix too, to say which
      // step failed.
      co_return err(authed.reports_authentication ? label + ": " + e : label + ": SSH authentication failed: " + e);
    }
  }

  // Messages show the host as typed, so an IPv6 target written with brackets reads [::1]:22; the
  // host parameter arrives already stripped.
  const std::string shown(trim_unicode(request.host));
  auto target = new_connection(ex, host, port, policy, std::move(listeners));
  // The target is not in hops, so the caller's teardown would miss it; each failure from here on
  // goes through this helper.
  auto fail = [&target](Err e) {
    target->close();
    return e;
  };
  if (hops.empty()) {
    auto connected = co_await target->connect(host, port);
    if (!connected) {
      co_return fail(step_failed(connected.error(), "SSH connection timed out after " + kSeconds + " seconds",
                                 "SSH connection failed: "));
    }
  } else {
    const std::string where = shown + ":" + std::to_string(port);
    auto channel = co_await hops.back()->open_direct_tcpip(host, port, "127.0.0.1", 0);
    if (!channel) {
      co_return fail(step_failed(channel.error(),
                                 "ProxyJump channel to " + where + " timed out after " + kSeconds + " seconds",
                                 "ProxyJump channel to " + where + " failed: "));
    }
    auto connected = co_await target->connect_through(std::move(*channel));
    if (!connected) {
      co_return fail(step_failed(connected.error(),
                                 "SSH connection to " + where + " timed out after " + kSeconds + " seconds",
                                 "SSH connection failed: "));
    }
  }

  HopAuth auth{request.auth_type,        request.username,   request.password, request.credential_name,
               request.private_key,      request.private_key_path, request.passphrase, request.agent};
  auto authed = co_await authenticate_session(target, std::move(auth));
  if (!authed.result) co_return fail(authed.result.take_err());

  // SFTP is part of connecting: a server that offers no sftp subsystem fails the whole connect
  // even though the login succeeded.
  auto channel = co_await target->open_session();
  if (!channel) co_return fail(err("Could not open SSH channel: " + channel.error().message));
  auto subsystem = co_await (*channel)->subsystem("sftp");
  if (!subsystem) co_return fail(err("Could not start SFTP: " + subsystem.error().message));
  auto sftp = co_await ssh::SftpSession::start(std::move(*channel));
  if (!sftp) co_return fail(err("SFTP initialization failed: " + sftp.error().message));
  co_return TransportResult{std::move(target), std::move(*sftp)};
}

// Safe to repeat for a session that is up: it returns the same id without dialling again. With
// remember set, the id is also recorded as active, so that it is reconnected at the next start.
asio::awaitable<Result<std::string>> connect_session(SessionContext ctx, ConnectRequest request, bool remember) {
  std::string saved_id(trim_unicode(request.connection_id));
  if (!saved_id.empty()) {
    auto build_request = [saved_id](store::ConfigStore& s) { return build_saved_connect_request(s, saved_id); };
    auto built = co_await store::with_config_store(*ctx.config_store, std::move(build_request));
    if (!built) co_return built.take_err();
    // The stored profile replaces the whole request, so other fields sent along with a connection
    // id have no effect.
    request = std::move(*built);
  }
  const std::string host(trim_unicode(request.host));
  const std::string username(trim_unicode(request.username));
  if (host.empty() || username.empty()) co_return err("Host and username must not be empty");
  request.username = username;
  if (request.port == 0) co_return err("Port must be between 1 and 65535");
  OTL_CO_ASSIGN(HostKeyPolicy policy, parse_host_key_policy(request.host_key_policy));
  // Runs before any network step, so a bad chain is refused without contacting the first hop.
  OTL_CO_TRY(check_jump_chain(host, request.port, request.jump));
  const std::string id = saved_id.empty() ? next_connection_id() : saved_id;

  auto* slot = ctx.config_store;
  auto remember_id = [slot, id] { return store::remember_active_session(*slot, id, true); };
  bool registered = false;
  {
    // The lock is released before session_transport_closed and close_session, which are given the
    // registry themselves.
    auto registry = co_await ctx.sessions->lock();
    registered = session_registered(*registry, id);
  }
  if (registered) {
    if (auto gone = co_await session_transport_closed(*ctx.sessions, id); !gone) {
      if (remember) OTL_CO_TRY(co_await runtime().run_blocking(remember_id));
      co_return id;
    }
    // A connect that must leave `activeSessions` alone also tears down without forgetting.
    auto closed = co_await close_session(ctx, id, remember ? ForgetActive::yes : ForgetActive::no);
    (void)closed;
  }

  HopHandleList hops;
  auto listeners = std::make_shared<ssh::RemoteForwardListenerList>();
  auto transport = co_await open_ssh_transport(request, strip_host_brackets(host), request.port, policy, listeners, hops);
  if (!transport) {
    // The hops go down before the error is returned; the target was already closed inside
    // open_ssh_transport.
    co_await spawn_jump_teardown(std::move(hops));
    co_return transport.take_err();
  }

  auto entry = std::make_shared<SessionEntry>();
  entry->hops = std::move(hops);
  entry->client = std::make_shared<ClientHandle>(std::move(transport->target));
  entry->sftp = std::move(transport->sftp);
  entry->listeners = std::move(listeners);

  // Held from the profile check through the registration, so another holder of forward_lock cannot
  // run between the two.
  auto forward_guard = co_await ctx.forward_lock->lock();
  if (!saved_id.empty()) {
    // A delete that ran while this connect was in flight has taken the profile: the session
    // must not outlive it. A delete that comes after this check finds the session registered.
    auto still_saved = [slot, id] {
      auto store = store::acquire_config_store(*slot);
      // A store that cannot be opened counts as still holding the profile: only a lookup that
      // fails ends the new session.
      return !store || store::find_connection_profile(**store, id).ok();
    };
    if (auto saved = co_await runtime().run_blocking(still_saved); !saved) {
      // Released first, so that closing the connection does not keep others waiting. The parts
      // then close from the inside out: SFTP, the target, and last the hops that carry its
      // traffic.
      forward_guard.release();
      if (entry->sftp) entry->sftp->close_now();
      entry->client->connection->close("Application disconnect");
      co_await spawn_jump_teardown(std::move(entry->hops));
      co_return err("Connection not found: " + id);
    }
  }
  std::shared_ptr<SessionEntry> replaced;
  {
    auto registry = co_await ctx.sessions->lock();
    // Indexing creates an empty slot for a new id, which leaves replaced null. If another connect
    // for the same id got here first, its entry is moved out and the later one stays.
    auto& slot_entry = (*registry)[id];
    replaced = std::move(slot_entry);
    slot_entry = std::move(entry);
  }
  // Dropped after the registry lock is gone, so if this is the last reference the old session is
  // not destroyed under it.
  replaced.reset();
  if (remember) OTL_CO_TRY(co_await runtime().run_blocking(remember_id));
  co_return id;
}

}  // namespace otl::session
