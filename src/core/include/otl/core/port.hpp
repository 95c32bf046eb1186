#pragma once
// The one reader of port numbers in text; each caller keeps its own range and wording.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace otl {

// A port number written as decimal digits only, optionally after one "+", and at most
// `max_digits` digits when that is not 0 (leading zeros count). Answers 0 to 65535; whether 0
// is a port is the caller's rule, as is the wording of a refusal.
struct PortTextRules {
  bool plus_sign = true;
  std::size_t max_digits = 0;
};
std::optional<std::uint16_t> parse_port_text(std::string_view text, PortTextRules rules = {});

}  // namespace otl
