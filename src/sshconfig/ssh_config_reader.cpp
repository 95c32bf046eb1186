// Reads the SSH client configuration into Host blocks. Only host-describing keywords matter
// to the resolver; every keyword is kept so the rules stay in one place.
#include <cstdlib>
#include <system_error>

#include "otl/core/fs.hpp"
#include "otl/core/text.hpp"
#include "otl/sshconfig/ssh_config.hpp"

namespace otl::sshconfig {
namespace {

constexpr std::string_view kMatchWarning = "Match blocks were not imported";
constexpr std::string_view kIncludeWarning = "Include directives were not expanded";

// Cuts the line at a "#" that is neither escaped nor inside quotes.
std::string_view strip_comment(std::string_view line) {
  // A backslash protects the next character inside quotes as well, so in "a\"#b" the escaped quote
  // does not close the string and the # stays. A quote that is never closed protects everything to
  // the end of the line.
  bool escaped = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// Byte offset of the first Unicode white-space character, or npos.
std::size_t find_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_utf8_at(s, i, cp);
    // A byte that does not decode counts as non-space; stepping over it by one keeps the loop
    // moving.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_unicode_space(cp)) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Strips one pair of quotes only when the first and last characters are the same quote mark; other
// text comes back unchanged. Inside, a backslash is dropped only before a quote mark, so
// "C:\keys\id" keeps its backslashes while "a\"b" becomes a"b. The size check keeps a lone quote
// mark from counting as both ends.
std::string unquote_argument(std::string_view arg) {
  if (arg.size() < 2 || (arg.front() != '"' && arg.front() != '\'') || arg.back() != arg.front()) {
    return std::string(arg);
  }
  std::string_view inner = arg.substr(1, arg.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '"' || inner[i + 1] == '\'')) {
      out.push_back(inner[++i]);
    } else {
      out.push_back(inner[i]);
    }
  }
  return out;
}

}  // namespace

// USERPROFILE wins over HOME when both are set. With neither, paths are built from the current
// directory. The config path, a leading "~" and the %d token all use this result.
std::filesystem::path resolve_home_dir() {
  if (const char* v = std::getenv("USERPROFILE")) return v;
  if (const char* v = std::getenv("HOME")) return v;
  return ".";
}

std::string default_ssh_user() {
  if (const char* v = std::getenv("USERNAME")) return v;
  if (const char* v = std::getenv("USER")) return v;
  return "root";
}

// Walks the text line by line with one open block in current. A Host line closes that block and
// opens the next; a Match line closes it and makes later options be ignored until the next Host
// line. Keywords are lower-cased here, so lookups in the options map must use lower-case keys.
SshConfigFile parse_ssh_config_text(std::string_view text) {
  SshConfigFile file;
  SshConfigBlock current;
  bool has_current = false;
  bool in_match = false;
  // Each distinct warning is kept once, so a file with five Match blocks reports them in one line.
  auto warn = [&](std::string_view w) {
    for (const auto& have : file.warnings) {
      if (have == w) return;
    }
    file.warnings.emplace_back(w);
  };
  auto end_block = [&] {
    if (has_current) file.blocks.push_back(std::move(current));
    // The block may just have been moved from, so it is replaced by a fresh one before new options
    // or patterns go in.
    current = SshConfigBlock{};
    has_current = false;
  };

  std::size_t start = 0;
  // The last line may lack a newline. For "a\nb" (size 3) start goes 0, 2, then 4, which is past
  // the size and ends the loop.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view body = trim_unicode(strip_comment(line));
    if (body.empty()) continue;

    // An "=" before any white space separates keyword and argument; otherwise white space does.
    std::size_t space = find_space(body);
    // "Port=22" has its = at 4 and no space, so it splits there. In "ProxyCommand nc a=b" the
    // space comes first, so the = stays in the argument.
    std::size_t eq = body.find('=');
    std::string_view keyword = body, argument;
    if (eq != std::string_view::npos && (space == std::string_view::npos || eq < space)) {
      keyword = body.substr(0, eq);
      argument = body.substr(eq + 1);
    } else if (space != std::string_view::npos) {
      keyword = body.substr(0, space);
      argument = body.substr(space);
    }
    const std::string key = unicode_lower(trim_unicode(keyword));
    const std::string arg = unquote_argument(trim_unicode(argument));

    if (key == "host") {
      end_block();
      in_match = false;
      current.patterns = split_config_words(arg);
      has_current = true;
    } else if (key == "match") {
      end_block();
      in_match = true;
      warn(kMatchWarning);
    } else if (key == "include") {
      warn(kIncludeWarning);
    } else if (!in_match) {
      if (!has_current) {
        // Options before the first Host line apply to every alias.
        current.patterns = {"*"};
        has_current = true;
      }
      // Repeated keywords append instead of overwriting, which keeps file order; the resolver then
      // decides whether the first value or all of them count.
      current.options[key].push_back(arg);
    }
  }
  end_block();
  return file;
}

namespace {

// A device or FIFO there would otherwise be read without end on the main thread.
constexpr std::uint64_t kMaxSshConfigBytes = 4u << 20;

// The size named here is the text form of kMaxSshConfigBytes (4 << 20 bytes), so the two must
// change together.
std::string unreadable_config_warning(const std::filesystem::path& path, const BoundedReadError& error) {
  std::string why;
  switch (error.kind) {
    case BoundedReadError::Kind::not_regular: why = "not a regular file"; break;
    case BoundedReadError::Kind::too_large: why = "larger than 4 MiB"; break;
    default: why = error.system; break;
  }
  return "Could not read " + path.string() + ": " + why;
}

}  // namespace

// Problems are reported inside the result, not as an error. A path that is missing or cannot be
// examined gives exists = false; a file that is there but cannot be read gives exists = true, no
// blocks and a warning.
SshConfigFile read_ssh_config() {
  std::filesystem::path path = resolve_home_dir() / ".ssh" / "config";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return SshConfigFile{{}, {}, path, false};

  BoundedReadError error;
  auto read = read_regular_file(path, kMaxSshConfigBytes, &error);
  std::string text = read.value_or(std::string());
  // Text that is not valid UTF-8 is dropped as a whole, so such a file yields no blocks.
  if (!is_valid_utf8(text)) text.clear();
  SshConfigFile file = parse_ssh_config_text(text);
  // Added after the parse because the parser returns a new object with its own warning list; the
  // read failure goes to the front.
  if (!read) file.warnings.insert(file.warnings.begin(), unreadable_config_warning(path, error));
  file.path = std::move(path);
  file.exists = true;
  return file;
}

}  // namespace otl::sshconfig
