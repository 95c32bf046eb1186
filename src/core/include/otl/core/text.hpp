#pragma once
// Text helpers shared by every subsystem: Unicode white space, full lower-casing, UTF-8, Base64, hex.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"

namespace otl {

// Unicode White_Space property (not only ASCII blanks).
bool is_unicode_space(char32_t c);
bool contains_unicode_space(std::string_view utf8);
// Decodes the well-formed UTF-8 sequence at utf8[i] into `out`; answers its length, 0 when malformed.
std::size_t decode_utf8_at(std::string_view utf8, std::size_t i, char32_t& out);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Trims Unicode white space from both ends; invalid UTF-8 bytes are kept as they are.
std::string_view trim_unicode(std::string_view utf8);

// Full Unicode lower-casing (not ASCII only). Every "lower-cased" comparison uses this routine.
std::string unicode_lower(std::string_view utf8);
// ASCII-only lower-casing, for protocol words that are ASCII by definition.
std::string ascii_lower(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same written at `out`, which has room for (size + 2) / 3 * 4 characters; answers the end.
char* base64_encode_into(std::span<const std::uint8_t> bytes, char* out);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Base64 built piece by piece in whole groups of three bytes (the Base64 of the joined groups
// is the Base64 of the whole), written in place: at most two bytes wait for the next piece.
// It may start after a text of the caller's (`head`), and `reserve` may keep room for a text
// the caller adds after it, so that an answer of many MB is made in one block of its size.
class Base64Appender {
 public:
  Base64Appender() = default;
  explicit Base64Appender(std::string head) : out_(std::move(head)) {}
  void reserve(std::uint64_t bytes, std::size_t after = 0) {
    out_.reserve(out_.size() + static_cast<std::size_t>((bytes + 2) / 3 * 4) + after);
  }
  void append(std::string_view bytes);
  std::string finish() &&;

 private:
  void put(std::string_view bytes);
  std::string out_;
  char group_[3] = {};
  std::size_t held_ = 0;
};
// Standard alphabet with padding; white space is not accepted. Nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);
// The decoder for file and transfer content: as base64_decode, and the bits after the data in
// the last group must be zero too, so each content has exactly one accepted text ("QR==" is
// refused where base64_decode reads it as "QQ=="). The failure describes the first fault.
Result<std::string> base64_decode_strict(std::string_view text);
// Unpadded standard Base64 (host-key fingerprints).
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace otl
