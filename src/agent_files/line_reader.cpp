/*
 * Cuts incoming bytes into lines of limited length and finds the first bad byte in a UTF-8 text.
 * feed reports how many bytes it used, so the caller can offer the rest again. After
 * Outcome::line, take_line has to come before the next feed, which would clear the waiting line.
 */
#include "otl/agent_files/line_reader.hpp"

#include <string>

#include "otl/core/text.hpp"

namespace otl::agent {

LineAssembler::Step LineAssembler::feed(std::string_view input) {
  if (complete_) {
    buffer_.clear();
    complete_ = false;
  }
  const auto newline = input.find('\n');
  const std::size_t body = newline == std::string_view::npos ? input.size() : newline;
  // The newline does not count towards max_ but a '\r' before it does: with max_ 4, "abcd\n"
  // passes and "abcd\r\n" is too long.
  if (buffer_.size() + body > max_) {
    // Only what fits is kept; the connection closes after this outcome.
    buffer_.clear();
    return {Outcome::too_long, body};
  }
  buffer_.append(input.substr(0, body));
  if (newline == std::string_view::npos) return {Outcome::need_more, body};
  complete_ = true;
  return {Outcome::line, body + 1};
}

std::string LineAssembler::take_line() {
  std::string line = std::move(buffer_);
  buffer_.clear();
  complete_ = false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const auto n = decode_utf8_at(bytes, i, cp);
    if (n == 0) return "invalid utf-8 sequence at byte " + std::to_string(i);
    i += n;
  }
  return {};
}

}  // namespace otl::agent
