/*
 * Turns failures into coded texts and, at the end of a command, turns such a text back into an
 * AppError. Text is the only carrier between the two stages: the builders write a leading code
 * and, for size limits, key=value numbers, and the parsers split the message into tokens to
 * recover them. Both mappers let map_error choose the code from their own table first, then attach
 * details that depend on that code. Changing a builder's wording can therefore change the code or
 * details a caller receives.
 */
#include "otl/files/errors.hpp"

#include <cstring>
#include <vector>

#include "otl/core/error_map.hpp"
#include "otl/core/text.hpp"

namespace otl::files {

std::string prefix_error_code(std::string_view code, std::string_view message) { return coded(code, message); }
std::string prefix_local_error_code(std::string_view code, std::string_view message) { return coded(code, message); }

// The numbers must stay separate tokens starting with "size=" and "maxBytes=", since
// parse_too_large_details finds them by those prefixes. It keeps the last match, so a later word
// in the reason starting with either prefix would replace the real number.
std::string format_too_large_error(std::uint64_t size, std::uint64_t max_bytes, std::string_view reason) {
  return "ETOOLARGE: size=" + std::to_string(size) + " maxBytes=" + std::to_string(max_bytes) + " (" +
         std::string(reason) + ")";
}

std::string local_too_large_error(std::uint64_t size, std::uint64_t max_bytes, std::string_view reason) {
  return format_too_large_error(size, max_bytes, reason);
}

namespace {
// Indexed by SFTP status number, so the order is fixed: 3 gives "Permission denied". That wording
// is also matched by kRemoteFileUncoded.
constexpr std::string_view kStatusTexts[] = {"Ok",         "Eof",           "No such file",
                                             "Permission denied", "Failure", "Bad message",
                                             "No connection",     "Connection lost", "Operation unsupported"};
}  // namespace

std::string sftp_error_description(const ssh::Error& error) {
  switch (error.kind) {
    case ssh::ErrorKind::sftp: {
      // Numbers past the table's end keep their value in the text: 9 reads "Status 9".
      std::string status = error.code < std::size(kStatusTexts) ? std::string(kStatusTexts[error.code])
                                                                : "Status " + std::to_string(error.code);
      return status + ": " + error.message;
    }
    case ssh::ErrorKind::closed:
      return "I/O: " + error.message;
    case ssh::ErrorKind::timeout:
      return "Timeout";
    case ssh::ErrorKind::protocol:
      return "Unexpected packet";
    default:
      return error.message;
  }
}

bool is_no_such_file(const ssh::Error& error) {
  // The kind is tested too, because the number is read as an SFTP status only for that kind of
  // error.
  return error.kind == ssh::ErrorKind::sftp && error.code == ssh::SFTP_NO_SUCH_FILE;
}

bool is_permission_denied(const ssh::Error& error) {
  return error.kind == ssh::ErrorKind::sftp && error.code == ssh::SFTP_PERMISSION_DENIED;
}

std::string sftp_status_error(std::string_view operation, std::string_view path, const ssh::Error& error) {
  if (is_no_such_file(error)) {
    return "ENOENT: " + std::string(path) + ": no such file or directory (" + std::string(operation) + ")";
  }
  // This form carries no leading code, so map_file_error must classify it by its words; a refused
  // request becomes EACCES through the status text.
  return "SFTP " + std::string(operation) + " failed for " + std::string(path) + ": " + sftp_error_description(error);
}

std::string local_io_error(std::string_view operation, std::string_view path, int errnum) {
  std::string_view code = "localfs";
  switch (errnum) {
    case ENOENT: code = "ENOENT"; break;
    case EACCES:
    case EPERM: code = "EACCES"; break;
    case EEXIST: code = "EEXIST"; break;
    case ENOTDIR:
    case EINVAL:
    // Several errno values share one code here; EXDEV gets its own wording below, since EINVAL
    // alone would not tell the user that the move crossed devices.
    case EXDEV: code = "EINVAL"; break;
    case EISDIR: code = "EISDIR"; break;
    case ENOTEMPTY: code = "ENOTEMPTY"; break;
    default: break;
  }
  std::string text = std::string(code) + ": " + std::string(operation) + " failed for " + utf8_lossy(path) + ": ";
  if (errnum == EXDEV) return text + "cross-device move is not supported";
  char buf[256];
  // The returned pointer is used rather than buf, because the GNU strerror_r may return a fixed
  // string and leave buf untouched.
  const char* message = ::strerror_r(errnum, buf, sizeof buf);
  return text + message + " (os error " + std::to_string(errnum) + ")";
}

namespace {

// Only the two limit codes carry details. If the numbers cannot be read back, the error simply
// goes without them.
std::optional<json::Json> details_for(std::string_view code, std::string_view message) {
  if (code == "ETOOLARGE") {
    if (auto d = parse_too_large_details(message)) return to_json(*d);
  } else if (code == "ETREELIMIT") {
    if (auto d = parse_tree_limit_details(message)) return to_json(*d);
  }
  return std::nullopt;
}

// White-space tokens, Unicode white space included.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8_at(text, i, cp);
    bool space = len > 0 && is_unicode_space(cp);
    // A byte that does not decode counts as one non-space byte, which keeps the loop advancing and
    // leaves the byte inside its token.
    if (len == 0) len = 1;
    if (space) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The rest of a "key=" token with the non-digits at both ends stripped, read as a number.
std::optional<std::uint64_t> number_in(std::string_view rest) {
  while (!rest.empty() && !is_digit(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && !is_digit(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : rest) {
    // Only the ends were stripped, so "(42)," reads as 42 while "4-2" is rejected.
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

namespace {

constexpr CodeRow kRemoteFileCodes[] = {
    {"validation", "validation"}, {"not_found", "not_found"}, {"ETREELIMIT", "ETREELIMIT"},
    {"ENOTEMPTY", "ENOTEMPTY"},   {"ETOOLARGE", "ETOOLARGE"}, {"EEXIST", "EEXIST"},
    {"EISDIR", "EISDIR"},         {"ENOENT", "ENOENT"},       {"EINVAL", "EINVAL"}};
// An SFTP failure keeps the server's status words in its text (sftp_status_error's form).
constexpr UncodedRow kRemoteFileUncoded[] = {{"Permission denied", "EACCES"}, {"not found", "not_found"}};

constexpr CodeRow kLocalFileCodes[] = {
    {"EEXIST", "EEXIST"},       {"EISDIR", "EISDIR"},       {"ENOENT", "ENOENT"},
    {"EINVAL", "EINVAL"},       {"EACCES", "EACCES"},       {"localfs", "localfs"},
    {"ENOTEMPTY", "ENOTEMPTY"}, {"ECONFLICT", "ECONFLICT"}, {"validation", "validation"},
    {"ETOOLARGE", "ETOOLARGE"}, {"ETREELIMIT", "ETREELIMIT"}};

// Must run after map_error, as the code it settled on decides which parser is tried.
AppError with_details(AppError e) {
  e.details = details_for(e.code, e.message);
  return e;
}

}  // namespace

AppError map_file_error(std::string_view text) {
  return with_details(map_error(text, {kRemoteFileCodes, kRemoteFileUncoded, "sftp"}));
}

AppError map_local_fs_error(std::string_view text) {
  return with_details(map_error(text, {kLocalFileCodes, {}, "localfs"}));
}

std::optional<TooLargeDetails> parse_too_large_details(std::string_view message) {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> max_bytes;
  for (auto token : tokens(message)) {
    if (token.starts_with("size=")) size = number_in(token.substr(5));
    else if (token.starts_with("maxBytes=")) max_bytes = number_in(token.substr(9));
  }
  if (!size || !max_bytes) return std::nullopt;
  // Positional, with the limit before the size, the reverse of their order in the text.
  return TooLargeDetails{*max_bytes, *size};
}

std::optional<std::uint64_t> parse_number_after_key(std::string_view message, std::string_view key) {
  for (auto token : tokens(message)) {
    // The length test comes first so that token[key.size()] stays in range. Matching from the
    // token's start keeps "entries" from picking up "maxEntries=5".
    if (token.size() <= key.size() || !token.starts_with(key) || token[key.size()] != '=') continue;
    // An unreadable value does not end the search; a later token with the same key may still
    // supply the number.
    if (auto v = number_in(token.substr(key.size() + 1))) return v;
  }
  return std::nullopt;
}

std::optional<TreeLimitDetails> parse_tree_limit_details(std::string_view message) {
  auto entries = parse_number_after_key(message, "entries");
  auto max_entries = parse_number_after_key(message, "maxEntries");
  auto depth = parse_number_after_key(message, "depth");
  auto max_depth = parse_number_after_key(message, "maxDepth");
  auto removed = parse_number_after_key(message, "removed");
  // All five numbers are required, whereas a missing partial flag just means false.
  if (!entries || !max_entries || !depth || !max_depth || !removed) return std::nullopt;
  bool partial = false;
  for (auto token : tokens(message)) {
    if (token == "partial=true") partial = true;
  }
  // Positional again, and not in the order parsed above: each depth comes before its entries
  // count.
  return TreeLimitDetails{*depth, *entries, *max_depth, *max_entries, partial, *removed};
}

}  // namespace otl::files
