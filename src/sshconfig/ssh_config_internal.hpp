#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace otl::sshconfig {

// An unsigned 16-bit decimal: an optional leading "+", then digits only, no overflow.
std::optional<std::uint16_t> parse_config_port(std::string_view text);

}  // namespace otl::sshconfig
