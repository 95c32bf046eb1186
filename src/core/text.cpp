/*
 * Decodes, checks, repairs, trims and lowercases UTF-8 text, and turns bytes into Base64 or hex
 * and back. The functions that walk UTF-8 step through decode_one, and each treats its 0 for
 * malformed input in its own way: skip a byte, stop, refuse, or put U+FFFD in. Every Base64
 * encoder ends in base64_encode_into, and both decoders invert the same alphabet. Only
 * Base64Appender carries state from one call to the next.
 */
#include "otl/core/text.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstring>

namespace otl {
namespace {

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { out = c; return 1; }
  std::size_t n;
  char32_t cp;
  // lo and hi limit the second byte only; later bytes may be anything in 80..BF. E0 and F0 raise
  // lo to refuse overlong forms, ED lowers hi to refuse surrogates, and F4 lowers it to stop at
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 2 * 64 + 2 = 130, then
    // 130 * 64 + 44 = 8364, which is U+20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  out = cp;
  return n;
}

// Length of the maximal invalid subpart starting at s[i] (at least 1).
std::size_t invalid_subpart(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // Counts the lead byte and the continuation bytes that were still acceptable: E2 82 41 gives 2,
  // so the 41 is read again as a letter, while ED A0 gives 1 because A0 is above the limit for ED.
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  return k;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// cp must be a Unicode scalar value, as no range is checked here: a surrogate would come out as
// three bytes that decode_one refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) out.push_back(static_cast<char>(cp));
  else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Takes a decoded code point, not a byte: A0 is also the second byte of C3 A0, which is a letter.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& out) {
  return i < s.size() ? decode_one(s, i, out) : 0;
}

bool contains_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (n == 0) { ++i; continue; }
    if (is_unicode_space(cp)) return true;
    i += n;
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decode_one(s, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  // decode_one reads forwards only, so end moves past each character that is not a space, and past
  // malformed bytes. For " a b " begin is 1 and end stops at 4; text of spaces alone gives an
  // empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (n == 0) { ++i; end = i; continue; }
    i += n;
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(s);
  }
  std::string valid = utf8_lossy(s);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // Each conversion runs twice: the first call has no buffer and only measures, which ICU reports
  // as an overflow. status is reset in between because ICU functions do nothing when entered with
  // a failure in it.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::u16string u16(static_cast<std::size_t>(len16), u'\0');
  u_strFromUTF8(u16.data(), len16, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(nullptr, 0, u16.data(), len16, "", &status);
  std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len, u16.data(), len16, "", &status);
  if (U_FAILURE(status)) return valid;
  status = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // One U+FFFD stands for a whole invalid subpart, whose length is at least 1, so the loop
      // always moves on.
      append_utf8(out, 0xFFFD);
      i += invalid_subpart(s, i);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII eight bytes at a time: large Base64 arguments are all ASCII.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy reads the word without needing alignment. The mask tests the top bit of each byte,
      // so byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The word loop may stop exactly at the end of the text, and decode_one does not check its
    // first byte against the size.
    if (i >= s.size()) break;
    char32_t cp;
    std::size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// o needs room for (size + 2) / 3 * 4 characters. No terminator is written; the result points just
// past the last character. "Man" is 4D 61 6E, which splits into the indexes 19, 22, 5 and 46 and
// gives "TWFu".
char* base64_encode_into(std::span<const std::uint8_t> in, char* o) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
    o += 4;
  }
  // One byte is left: "M" gives v = 0x4D0000, the indexes 19 and 16, and so "TQ==".
  if (i + 1 == in.size()) {
    std::uint32_t v = in[i] << 16;
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = '=';
    o += 4;
  }
  return o;
}

std::string base64_encode(std::span<const std::uint8_t> in) {
  // Written into a sized buffer: this runs on every terminal byte the window shows.
  std::string out((in.size() + 2) / 3 * 4, '\0');
  base64_encode_into(in, out.data());
  return out;
}

// Between calls group_ holds 0 to 2 bytes that do not yet fill a group, so the way the input is
// split does not show in the output: "M" then "an" gives "TWFu", just as "Man" does.
void Base64Appender::append(std::string_view bytes) {
  if (held_ > 0) {
    while (held_ < 3 && !bytes.empty()) {
      group_[held_++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (held_ < 3) return;
    put(std::string_view(group_, 3));
    held_ = 0;
  }
  // Only whole groups go to put here; any other size would leave padding in the middle of the
  // output.
  const std::size_t whole = bytes.size() / 3 * 3;
  put(bytes.substr(0, whole));
  for (char c : bytes.substr(whole)) group_[held_++] = c;
}

// Needs an rvalue because it moves the text out. Padding can appear only here, from the one or two
// bytes still held.
std::string Base64Appender::finish() && {
  put(std::string_view(group_, held_));
  held_ = 0;
  return std::move(out_);
}

void Base64Appender::put(std::string_view bytes) {
  const std::size_t at = out_.size();
  out_.resize(at + (bytes.size() + 2) / 3 * 4);
  base64_encode_into(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out_.data() + at);
}

std::string base64_encode_unpadded(std::span<const std::uint8_t> in) {
  std::string out = base64_encode(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // '=' passes only as the third or fourth symbol of the last group, and a data symbol after
      // it is refused, as in "TQ=u".
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = table[c];
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    // Each '=' drops one byte. Leftover low bits are not examined, so "TR==" decodes to "M" just
    // as "TQ==" does; base64_decode_strict refuses it.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
    return t;
  }();
  if (text.size() % 4 != 0) return err("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  std::size_t pad = 0;
  // The size is a nonzero multiple of four here, so the symbol before the last exists. A third '='
  // stays in the data and is reported as invalid padding.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - pad;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t o = 0;
  std::size_t i = 0;
  // Whole groups of four first, into the sized buffer; a group with any symbol outside the
  // alphabet leaves this loop and the one below names the offending symbol.
  const std::size_t groups_end = data_end / 4 * 4;
  for (; i < groups_end; i += 4) {
    const int a = table[static_cast<unsigned char>(text[i])];
    const int b = table[static_cast<unsigned char>(text[i + 1])];
    const int c = table[static_cast<unsigned char>(text[i + 2])];
    const int d = table[static_cast<unsigned char>(text[i + 3])];
    // -1 has its sign bit set, so one test of the OR finds a bad symbol among the four. i still
    // points at the start of that group.
    if ((a | b | c | d) < 0) break;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>((v >> 8) & 0xFF);
    out[o++] = static_cast<char>(v & 0xFF);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < data_end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v = table[c];
    if (v < 0) {
      if (c == '=') return err("invalid padding at offset " + std::to_string(i));
      return err("invalid symbol " + std::to_string(c) + " at offset " + std::to_string(i));
    }
    // Old bits run off the top of acc; only the low bits not yet written are used.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(o);
  // Two or four bits are left over after a padded group; they carry no data and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" leaves the bits 0001 after its one byte and is refused at offset 1, its last data
    // symbol; "TQ==" leaves 0000 and passes.
    return err("non-zero trailing bits at offset " + std::to_string(data_end - 1));
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// An odd length or a single non-digit refuses the whole text, while empty text gives an empty
// vector. "4d" and "4D" both give 4 * 16 + 13 = 77.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int h = val(text[i]), l = val(text[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(h * 16 + l));
  }
  return out;
}

}  // namespace otl
