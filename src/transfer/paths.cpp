/*
 * Turns entry names into file names that can be stored and sent, checks entry ids, and builds the
 * paths of the station directory and of remote targets. sanitize_cache_file_name does the main
 * work: it takes the last path component, replaces reserved characters, cleans the ends, avoids
 * device names and then limits the length, in that order. validate_target_file_name refuses some
 * names first and hands the rest to it. The functions work on text alone and touch no disk.
 */
#include "otl/transfer/paths.hpp"

#include <algorithm>
#include <array>

#include "otl/core/text.hpp"

namespace otl::transfer {

namespace {

constexpr std::size_t kMaxNameChars = 120;
// Counted in bytes with the dot; a longer tail is treated as part of the name and may be cut.
constexpr std::size_t kMaxExtensionBytes = 40;

// The text is valid UTF-8 here, so characters are the bytes that do not continue a sequence.
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t char_count(std::string_view s) { return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), starts_char)); }

// The cut falls where character n + 1 starts, so a multi-byte sequence is not split: the first 2
// characters of "aéb" are 3 bytes.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!starts_char(s[i])) continue;
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string_view strip_trailing_dots_and_spaces(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Blanks of every kind and dots off both ends until none is left, so a second pass of the
// cleaner finds nothing more to take.
std::string_view strip_name_ends(std::string_view s) {
  // Taking a final dot can bare a blank that only trim_unicode knows, so the two run in turn until
  // a pass leaves the length unchanged.
  for (;;) {
    const auto before = s.size();
    s = strip_trailing_dots_and_spaces(trim_unicode(s));
    if (s.size() == before) return s;
  }
}

bool is_reserved_character(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

bool is_device_name(std::string_view name) {
  // Only the part before the first dot counts, without its final blanks and in capitals: "con
  // .txt" gives "CON" and matches, while "COM0" and "console" do not.
  std::string stem(strip_trailing_dots_and_spaces(name.substr(0, name.find('.'))));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string sanitize_cache_file_name(std::string_view text) {
  // Names reach the index as JSON text, so they must be UTF-8.
  const std::string valid = utf8_lossy(text);
  std::string_view base = valid;
  // A text that ends in a separator leaves an empty base, which becomes "file" further down.
  if (auto cut = base.find_last_of("/\\"); cut != std::string_view::npos) base = base.substr(cut + 1);

  std::string replaced;
  replaced.reserve(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    const auto c = static_cast<unsigned char>(base[i]);
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < base.size() && static_cast<unsigned char>(base[i + 1]) <= 0x9F) {
      replaced.push_back('_');
      // Both bytes are consumed, so the character becomes one underscore, not two.
      ++i;
    } else {
      replaced.push_back(is_reserved_character(c) ? '_' : base[i]);
    }
  }

  std::string name(strip_name_ends(replaced));
  if (name.empty() || name == "." || name == "..") name = "file";
  if (is_device_name(name)) name.insert(name.begin(), '_');

  if (char_count(name) > kMaxNameChars) {
    std::string_view whole = name;
    std::string_view extension;
    // A leading dot starts no extension. With 130 letters and ".txt", the extension keeps its 4
    // characters and the rest is cut to 116, which gives 120.
    if (auto dot = whole.rfind('.'); dot != std::string_view::npos && dot != 0 &&
                                     whole.size() - dot <= kMaxExtensionBytes) {
      extension = whole.substr(dot);
    }
    std::string_view rest = whole.substr(0, whole.size() - extension.size());
    // The cut may end next to any blank, so the ends are cleaned again, and what is left may
    // now read as a device name.
    rest = strip_name_ends(first_chars(rest, kMaxNameChars - char_count(extension)));
    name = (rest.empty() ? std::string("file") : std::string(rest)) + std::string(extension);
    // "CON", 130 spaces and "x.txt" pass the first device test, but the cut leaves "CON.txt",
    // which becomes "_CON.txt".
    if (is_device_name(name)) name.insert(name.begin(), '_');
  }
  return name;
}

// Accepts "entry-1700000000000-12" but neither "entry-12" nor "entry-1-2-3", whose second part
// holds a dash. An accepted id has no dot or separator, so it is a single component when entry_dir
// joins it.
bool is_station_entry_id(std::string_view id) {
  constexpr std::string_view prefix = "entry-";
  if (!id.starts_with(prefix)) return false;
  id.remove_prefix(prefix.size());
  const auto dash = id.find('-');
  return dash != std::string_view::npos && all_digits(id.substr(0, dash)) && all_digits(id.substr(dash + 1));
}

namespace station_paths {
std::filesystem::path hidden_dir(const std::filesystem::path& station_dir) { return station_dir / ".otl-transfer"; }
std::filesystem::path index_path(const std::filesystem::path& station_dir) { return hidden_dir(station_dir) / "index.json"; }
std::filesystem::path objects_path(const std::filesystem::path& station_dir) { return hidden_dir(station_dir) / "objects"; }
std::filesystem::path staging_path(const std::filesystem::path& station_dir) { return hidden_dir(station_dir) / "staging"; }
std::filesystem::path entry_dir(const std::filesystem::path& station_dir, std::string_view entry_id) {
  return objects_path(station_dir) / std::string(entry_id);
}
std::filesystem::path cached_copy(const std::filesystem::path& station_dir, std::string_view entry_id,
                                  std::string_view cache_file) {
  return entry_dir(station_dir, entry_id) / std::string(cache_file);
}
std::filesystem::path part_file(const std::filesystem::path& station_dir, std::string_view entry_id,
                                std::string_view job_id) {
  return entry_dir(station_dir, entry_id) / (std::string(kPartFilePrefix) + std::string(job_id));
}
}  // namespace station_paths

}  // namespace otl::transfer

namespace otl::transfer {

Result<std::string> validate_target_file_name(std::string_view text) {
  const std::string_view name = trim_unicode(text);
  if (name.empty()) return err("EINVAL: Target file name must not be empty");
  if (name.find('\0') != std::string_view::npos) return err("EINVAL: Target file name must not contain a NUL byte");
  // Separators are refused here, since the cleaner would silently drop the folder: "a/b" would
  // become "b".
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return err("EINVAL: Target file name must not contain a path separator");
  }
  return sanitize_cache_file_name(name);
}

// Trailing slashes do not double: "/srv/in//" and "a" give "/srv/in/a".
std::string join_remote_path(std::string_view dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir) + "/" + std::string(name);
}

// The last dot decides: "a.tar.gz" with 1 gives "a.tar (1).gz", and ".bashrc" gives ".bashrc (1)".
std::string suggest_unique_name(std::string_view name, std::uint64_t n) {
  std::string_view stem = name;
  std::string_view extension;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

// The result lies in the directory of path, so a rename between the two stays within one
// directory. A path with no slash, or with one only at the start, gives a name in the root.
std::string sibling_temp_path(std::string_view path, std::string_view prefix, std::string_view job_id) {
  const auto slash = path.rfind('/');
  const std::string leaf = std::string(prefix) + std::string(job_id);
  if (slash == std::string_view::npos || slash == 0) return "/" + leaf;
  return std::string(path.substr(0, slash)) + "/" + leaf;
}

}  // namespace otl::transfer
