// Word splitting, host patterns, % tokens and host:port specifications of the SSH client
// configuration language.
#include <string>

#include "otl/core/port.hpp"
#include "otl/core/text.hpp"
#include "otl/sshconfig/ssh_config.hpp"
#include "ssh_config_internal.hpp"

namespace otl::sshconfig {
namespace {

// The search resumes behind each hit in the source text, so inserted text is not scanned again
// within one pass. The searched text must not be empty: it would match at the same place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at).append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::optional<std::uint16_t> parse_config_port(std::string_view text) { return parse_port_text(text); }

// Splits at Unicode white space, with quotes and backslashes removed. Quotes may start in the
// middle of a word: a"b c"d gives the single word ab cd. Empty words, including a bare "", are not
// returned.
std::vector<std::string> split_config_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // Tested before the quote state, so an escape works inside quotes too. A backslash at the very
    // end of the text is dropped.
    if (c == '\\') {
      // The backslash goes; the next character (whole, if multi-byte) is literal.
      ++i;
      if (i >= text.size()) break;
      char32_t cp;
      std::size_t n = decode_utf8_at(text, i, cp);
      if (n == 0) n = 1;
      word.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Copying byte by byte keeps multi-byte characters whole, because no byte of a UTF-8 sequence
    // equals an ASCII quote or backslash.
    if (quote) {
      if (c == quote) quote = 0;
      else word.push_back(c);
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decode_utf8_at(text, i, cp);
    if (n == 0) {
      word.push_back(c);
      ++i;
      continue;
    }
    if (is_unicode_space(cp)) finish();
    else word.append(text.substr(i, n));
    i += n;
  }
  // Ends the last word, which has no white space after it; an unclosed quote ends here as well.
  finish();
  return words;
}

// Matches byte by byte, ignoring case, and on a mismatch returns to the latest * and lets it
// swallow one more byte. For "*ab" against "aab" the first try fails at the second a; the star
// then takes one a and the rest matches. The pattern must cover the whole alias.
bool match_host_pattern(std::string_view pattern_text, std::string_view alias_text) {
  const std::string pattern = unicode_lower(pattern_text);
  const std::string alias = unicode_lower(alias_text);
  std::size_t p = 0, a = 0;
  std::size_t star = std::string::npos, star_a = 0;
  while (a < alias.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == alias[a])) {
      ++p;
      ++a;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_a = a;
    } else if (star != std::string::npos) {
      // Going back to the latest star is enough: whatever an earlier star could absorb, this one
      // can absorb as well.
      p = star + 1;
      a = ++star_a;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The alias is used up, so anything left in the pattern other than trailing stars means no
  // match.
  return p == pattern.size();
}

// With alias web, user bob and port 22, "%r@%h:%p" becomes "bob@web:22". Text inserted by an
// earlier pass is seen by the later ones, so the order of the calls affects the result.
std::string expand_ssh_config_tokens(std::string_view text, std::string_view alias, std::string_view user,
                                     std::uint16_t port) {
  // One pass per token in this order, so "%%h" ends as "%" followed by the alias.
  std::string out(text);
  replace_all(out, "%d", resolve_home_dir().string());
  replace_all(out, "%h", alias);
  replace_all(out, "%r", user);
  replace_all(out, "%p", std::to_string(port));
  replace_all(out, "%%", "%");
  return out;
}

// Requires both host and port. "db:5432" and "[::1]:22" are accepted, while "db", ":22" and "::1"
// are refused; an address with several colons needs brackets so that the port can be told apart.
std::optional<HostPort> parse_jump_spec(std::string_view raw) {
  std::string_view text = trim_unicode(raw);
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    if (after.empty() || after.front() != ':') return std::nullopt;
    auto port = parse_config_port(after.substr(1));
    if (!port) return std::nullopt;
    return HostPort{std::string(text.substr(1, close - 1)), *port};
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  auto port = parse_config_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), *port};
}

std::optional<HostPort> parse_forward_spec(std::string_view raw) {
  std::string_view text = trim_unicode(raw);
  // Empty text must not count as a number; it goes on to parse_jump_spec, which refuses it.
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    auto port = parse_config_port(text);
    if (!port) return std::nullopt;
    return HostPort{"127.0.0.1", *port};
  }
  auto spec = parse_jump_spec(text);
  if (spec && spec->host == "*") spec->host = "0.0.0.0";
  return spec;
}

}  // namespace otl::sshconfig
