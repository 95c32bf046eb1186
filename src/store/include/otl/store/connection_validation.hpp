#pragma once
// Checks shared by the connection save and the connect path, and the canonical host text and
// hop identity by which a jump host's stored secrets are found.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"

namespace otl::store {

inline constexpr std::size_t kMaxJumpHops = 4;
inline constexpr std::size_t kMaxPrivateKeyBytes = 1024 * 1024;

// Trimmed, brackets dropped, IPv6 literals in their RFC 5952 form, ASCII letters lower-cased.
std::string normalize_host(std::string_view host);

// 32 lower-case hex digits: the first half of SHA-256 over "user@host:port" (user trimmed and
// lower-cased, host normalised, port 22 for 0).
std::string compute_hop_identity(std::string_view host, std::string_view username, std::uint16_t port);

// The facts about one hop that validate_jump_chain needs.
struct HopCheck {
  std::string host;
  std::string username;
  std::string auth_type;
  std::size_t private_key_length = 0;
  std::uint16_t port = 0;
  bool has_key_material = false;
  bool has_stored_key = false;  // always false on the connect path
};

// Nothing, or the first failure.
Result<void> validate_jump_chain(std::string_view target_host, std::uint16_t target_port,
                                 const std::vector<HopCheck>& hops);
Result<void> validate_forwards(const std::vector<ForwardDefinition>& forwards);

}  // namespace otl::store
