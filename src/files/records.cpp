/*
 * Builds the records and JSON texts that file commands answer with, from local stat data, SFTP
 * attributes and file content. A read answer is assembled by hand from a head, the Base64 and a
 * tail, either at once or piece by piece through ReadAnswer; both ways share the same builders and
 * so the same layout. Modification times are brought to milliseconds whatever their source.
 * Directory listings are sorted by one ordering, which the comparison function shares.
 */
#include "otl/files/records.hpp"

#include <algorithm>
#include <numeric>

#include "otl/core/text.hpp"

namespace otl::files {

namespace {

// Ends inside the open "base64" string; read_tail supplies the closing quote, so the two must be
// changed together.
std::string read_head(std::uint64_t bytes, std::uint64_t total_size, bool truncated) {
  return "{\"bytes\":" + std::to_string(bytes) + ",\"totalSize\":" + std::to_string(total_size) +
         ",\"truncated\":" + (truncated ? "true" : "false") + ",\"base64\":\"";
}

std::string read_tail(const std::optional<std::uint64_t>& mtime, const std::optional<std::uint32_t>& mode) {
  auto number_or_null = [](const auto& v) { return v ? std::to_string(*v) : std::string("null"); };
  return "\",\"mtime\":" + number_or_null(mtime) + ",\"mode\":" + number_or_null(mode) + "}";
}

// Room after the Base64 for the tail (at most 49 characters) and a head rewritten longer.
constexpr std::size_t kAnswerSlack = 128;

}  // namespace

std::string to_json_text(const FileReadResult& r) {
  std::string out = read_head(r.bytes, r.total_size, r.truncated);
  out.reserve(out.size() + r.base64.size() + kAnswerSlack);
  out += r.base64;  // the Base64 alphabet and "=" only
  out += read_tail(r.mtime, r.mode);
  return out;
}

// Writes the head from the expected size, before any content is read. A size of 10 with a limit of
// 4 gives bytes 4, totalSize 10 and truncated true.
ReadAnswer::ReadAnswer(std::uint64_t size, std::uint64_t limit)
    : bytes_(std::min(size, limit)), total_size_(size), truncated_(size > limit) {
  std::string head = read_head(bytes_, total_size_, truncated_);
  // Remembered because finish may have to replace exactly this many characters; it must be read
  // before `head` is moved away.
  head_size_ = head.size();
  encoded_ = Base64Appender(std::move(head));
  encoded_.reserve(bytes_, kAnswerSlack);
}

// Callable only on an rvalue, since it empties the encoder: one answer per object.
std::string ReadAnswer::finish(std::uint64_t bytes, std::uint64_t total_size, bool truncated,
                               const FileStat& meta) && {
  std::string out = std::move(encoded_).finish();
  // The file may have changed size during the read. If 100 bytes were expected and 98 came, the
  // head is rewritten with the real numbers and the Base64 shifts to fit.
  if (bytes != bytes_ || total_size != total_size_ || truncated != truncated_)
    out.replace(0, head_size_, read_head(bytes, total_size, truncated));
  out += read_tail(meta.mtime, meta.mode);
  return out;
}

// Names can hold bytes that are not UTF-8. The replace handler puts U+FFFD in their place, where
// the default handler would throw.
std::string answer_text(const json::OrderedJson& value) {
  return value.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

json::Json to_json(const TooLargeDetails& d) { return json::Json{{"maxBytes", d.max_bytes}, {"size", d.size}}; }

json::Json to_json(const TreeLimitDetails& d) {
  return json::Json{{"depth", d.depth},       {"entries", d.entries}, {"maxDepth", d.max_depth},
                    {"maxEntries", d.max_entries}, {"partial", d.partial}, {"removed", d.removed}};
}

// Attributes without permissions carry no type, so they count as not a directory.
bool sftp_attrs_are_dir(const ssh::SftpAttributes& attrs) {
  return attrs.permissions && (*attrs.permissions & kTypeMask) == kTypeDirectory;
}

FileStat file_stat_from_sftp_attrs(std::optional<std::string> path, const ssh::SftpAttributes& attrs) {
  FileStat s;
  s.path = std::move(path);
  s.is_dir = sftp_attrs_are_dir(attrs);
  s.size = attrs.size.value_or(0);
  // Widened before multiplying, because seconds times 1000 does not fit in 32 bits for present-day
  // times.
  if (attrs.mtime) s.mtime = static_cast<std::uint64_t>(*attrs.mtime) * 1000;
  s.mode = attrs.permissions;
  return s;
}

FileStat file_stat_from_metadata(std::optional<std::string> path, const struct ::stat& meta) {
  FileStat s;
  s.path = std::move(path);
  s.mode = static_cast<std::uint32_t>(meta.st_mode) & 07777;
  s.is_dir = (static_cast<std::uint32_t>(meta.st_mode) & kTypeMask) == kTypeDirectory;
  s.size = static_cast<std::uint64_t>(meta.st_size);
  // A time before 1970 is left unset, as the field is unsigned. 5 s and 250000000 ns become 5250.
  if (meta.st_mtim.tv_sec >= 0) {
    s.mtime = static_cast<std::uint64_t>(meta.st_mtim.tv_sec) * 1000 +
              static_cast<std::uint64_t>(meta.st_mtim.tv_nsec) / 1000000;
  }
  return s;
}

// "/srv" and "a" give "/srv/a", "/" and "a" give "/a", and an empty directory gives just "a", with
// no slash that would make it absolute.
std::string join_remote_child(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

DirEntry dir_entry_from_sftp(std::string_view dir, const ssh::SftpEntry& entry) {
  DirEntry e;
  e.name = entry.filename;
  e.path = join_remote_child(dir, entry.filename);
  // Without permissions the type is unknown and both flags keep their defaults.
  if (entry.attrs.permissions) {
    const auto type = *entry.attrs.permissions & kTypeMask;
    e.is_dir = type == kTypeDirectory;
    e.is_symlink = type == kTypeSymlink;
  }
  e.len = entry.attrs.size.value_or(0);
  return e;
}

namespace {
// Negative, zero or positive as a goes before, ties or goes after b.
int order(const DirEntry& a, const std::string& a_lower, const DirEntry& b, const std::string& b_lower) {
  if (a.is_dir != b.is_dir) return a.is_dir ? -1 : 1;
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  if (int c = a_lower.compare(b_lower); c != 0) return c;
  // Breaks ties between names that differ only in case: "A" and "a" are equal in lower case, and
  // "A" goes first by its byte value.
  return a.name.compare(b.name);
}
}  // namespace

bool compare_dir_entries(const DirEntry& a, const DirEntry& b) {
  return order(a, unicode_lower(a.name), b, unicode_lower(b.name)) < 0;
}

// Lowercases each name once instead of in every comparison, and sorts indexes so that `lower` and
// `entries` stay aligned while comparing.
void sort_dir_entries(std::vector<DirEntry>& entries) {
  std::vector<std::string> lower;
  lower.reserve(entries.size());
  for (const auto& e : entries) lower.push_back(unicode_lower(e.name));
  std::vector<std::size_t> index(entries.size());
  std::iota(index.begin(), index.end(), std::size_t{0});
  std::stable_sort(index.begin(), index.end(), [&](std::size_t x, std::size_t y) {
    return order(entries[x], lower[x], entries[y], lower[y]) < 0;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs exactly once, so no entry is moved from twice.
  for (auto i : index) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace otl::files
