/*
 * Checks jump chains and forwards before they are saved, and computes the identity under which a
 * hop's secrets are filed. Hosts and user names are normalized first, so different spellings of
 * one endpoint compare equal both in the chain checks and in the identity. The validators change
 * nothing and return the first problem they find, with hops numbered from one.
 */
#include "otl/store/connection_validation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"

namespace otl::store {
namespace {

std::string hop_text(std::size_t n, std::string_view rest) {
  return "Jump host " + std::to_string(n) + ": " + std::string(rest);
}

// glibc's inet_ntop writes the RFC 5952 form: lower-case hex, no leading zeros, the first
// longest run of two or more zero groups as "::".
std::optional<std::string> canonical_ipv6(const std::string& text) {
  in6_addr addr{};
  // inet_pton returns 1 only for a valid address, so host names and IPv4 addresses leave here with
  // no value.
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &addr, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::string identity_user(std::string_view username) { return unicode_lower(trim_unicode(username)); }

}  // namespace

// Trims, strips one pair of brackets, then tries IPv6 before falling back to lower case.
// "[2001:DB8:0:0:0:0:0:1]" becomes "2001:db8::1", and "Example.COM" becomes "example.com".
std::string normalize_host(std::string_view raw) {
  std::string_view host = trim_unicode(raw);
  // The size test also keeps front and back from being called on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  if (auto v6 = canonical_ipv6(text)) return *v6;
  return ascii_lower(text);
}

std::string compute_hop_identity(std::string_view host, std::string_view username, std::uint16_t port) {
  const std::string text =
      identity_user(username) + "@" + normalize_host(host) + ":" + std::to_string(port == 0 ? 22 : port);
  const Sha256Digest digest = sha256(text);
  // Keeps the first 16 of the 32 digest bytes, which gives 32 hex characters.
  return hex_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

Result<void> validate_jump_chain(std::string_view target_host, std::uint16_t target_port,
                                 const std::vector<HopCheck>& hops) {
  if (hops.size() > kMaxJumpHops) {
    return err("ProxyJump chain must not exceed " + std::to_string(kMaxJumpHops) + " hops");
  }
  const std::string target = normalize_host(target_host);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const HopCheck& hop = hops[i];
    const std::size_t n = i + 1;
    if (trim_unicode(hop.host).empty() || trim_unicode(hop.username).empty()) {
      return err(hop_text(n, "host and username must not be empty"));
    }
    if (hop.port == 0) return err(hop_text(n, "port must be between 1 and 65535"));
    const bool oversized = hop.private_key_length > kMaxPrivateKeyBytes;
    if (hop.auth_type == "key") {
      if (oversized) return err(hop_text(n, "private key content exceeds the 1 MiB limit"));
      // Either new key material or a key already stored for this identity is enough.
      if (!hop.has_key_material && !hop.has_stored_key) {
        return err(hop_text(n, "private key path or key content is required"));
      }
    } else if (hop.auth_type == "agent" || hop.auth_type == "password") {
      if (oversized) return err(hop_text(n, "private key content exceeds the 1 MiB limit"));
    } else {
      return err(hop_text(n, "authentication type must be password, key, or agent"));
    }
    const std::string host = normalize_host(hop.host);
    // The user name is not compared, so a hop on the target's host and port is refused even under
    // another user.
    if (host == target && hop.port == target_port) {
      return err(hop_text(n, "hop must not point at the connection target"));
    }
    // Only neighbours are compared: the chain A, A is refused, while A, B, A passes.
    if (i > 0) {
      const HopCheck& prev = hops[i - 1];
      if (normalize_host(prev.host) == host && prev.port == hop.port &&
          identity_user(prev.username) == identity_user(hop.username)) {
        return err(hop_text(n, "duplicate of the previous hop"));
      }
    }
  }
  return ok();
}

Result<void> validate_forwards(const std::vector<ForwardDefinition>& forwards) {
  for (const auto& f : forwards) {
    if (f.type != "local" && f.type != "remote" && f.type != "dynamic") {
      return err("Forward type must be local, remote, or dynamic");
    }
    // A dynamic forward has no fixed destination, so it passes on its type alone.
    if (f.type == "dynamic") continue;
    if (trim_unicode(f.bind_host).empty()) return err("Forward bind host must not be empty");
    if (trim_unicode(f.dest_host).empty() || f.dest_port == 0) {
      return err("Forward destination host and port are required");
    }
  }
  return ok();
}

}  // namespace otl::store
