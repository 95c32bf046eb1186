#pragma once
// Small pure routines every kind of forward uses: host and port checks, definition look-up,
// and the destination parser of the agent bridge's net.open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"

namespace otl::forward {

inline constexpr std::string_view kPortRange = "Port must be between 1 and 65535";
inline constexpr std::string_view kDefinitionNotFound = "Forward definition not found";

// Blank, "localhost" (any ASCII case), 127.0.0.0/8 or ::1, with or without [brackets].
// IPv4-mapped forms are not loopback.
bool is_loopback_host(std::string_view host);
// The trimmed host, or 127.0.0.1 for a blank one.
std::string normalize_bind_host(std::string_view host);
Result<void> validate_port(std::uint16_t port);
const store::ForwardDefinition* find_forward_definition(const std::vector<store::ForwardDefinition>& list,
                                                        std::string_view id);
Result<store::ForwardDefinition> require_forward_definition(const store::ForwardDefinition* found);
// "EINVAL: " and the message.
std::string format_einval_error(std::string_view message);

struct NetOpenDestination {
  std::string host;  // trimmed, brackets removed
  std::uint16_t port = 0;
  bool operator==(const NetOpenDestination&) const = default;
};
// "host:port" or "[v6]:port"; an unbracketed IPv6 address splits at its last colon.
Result<NetOpenDestination> parse_net_open_destination(std::string_view destination);

}  // namespace otl::forward
