#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl {

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
inline Sha256Digest sha256(std::string_view bytes) {
  return sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Fills the buffer from the system random source (getentropy).
Result<void> random_bytes(std::span<std::uint8_t> out);

// Constant-time comparison for tokens and keys.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace otl
