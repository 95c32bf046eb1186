#pragma once
// The records the file commands answer, how they are built from SFTP attributes and from
// local metadata, and the order of a directory listing.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/ssh/sftp.hpp"

namespace otl::files {

// Metadata of one object. A remote `mode` carries the file-type bits as the server sent
// them; a local one holds only the permission bits (mask 07777).
struct FileStat {
  std::optional<std::string> path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // milliseconds since the epoch
  std::optional<std::uint32_t> mode;
};

struct FileReadResult {
  std::uint64_t bytes = 0;
  std::uint64_t total_size = 0;
  bool truncated = false;
  std::string base64;
  std::optional<std::uint64_t> mtime;
  std::optional<std::uint32_t> mode;
};

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint64_t len = 0;
};

struct PathResult {
  std::string path;
};

struct RemoveResult {
  std::string path;
  bool removed = false;
};

struct RenameResult {
  std::string old_path;
  std::string new_path;
};

// The `details` of ETOOLARGE and ETREELIMIT errors.
struct TooLargeDetails {
  std::uint64_t max_bytes = 0;
  std::uint64_t size = 0;
};

struct TreeLimitDetails {
  std::uint64_t depth = 0;
  std::uint64_t entries = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t max_entries = 0;
  bool partial = false;
  std::uint64_t removed = 0;
};

// The records' fields, in their answer order.
constexpr auto record_fields(json::Tag<FileStat>) {
  using S = FileStat;
  return json::record("FileStat", json::optional_field("path", &S::path), json::required_field("isDir", &S::is_dir),
                      json::required_field("size", &S::size), json::optional_field("mtime", &S::mtime),
                      json::optional_field("mode", &S::mode));
}

constexpr auto record_fields(json::Tag<FileReadResult>) {
  using R = FileReadResult;
  return json::record("FileReadResult", json::required_field("bytes", &R::bytes),
                      json::required_field("totalSize", &R::total_size), json::required_field("truncated", &R::truncated),
                      json::required_field("base64", &R::base64), json::optional_field("mtime", &R::mtime),
                      json::optional_field("mode", &R::mode));
}

constexpr auto record_fields(json::Tag<DirEntry>) {
  using E = DirEntry;
  return json::record("DirEntry", json::required_field("name", &E::name), json::required_field("path", &E::path),
                      json::required_field("isDir", &E::is_dir), json::required_field("isSymlink", &E::is_symlink),
                      json::required_field("len", &E::len));
}

constexpr auto record_fields(json::Tag<PathResult>) {
  return json::record("PathResult", json::required_field("path", &PathResult::path));
}

constexpr auto record_fields(json::Tag<RemoveResult>) {
  using R = RemoveResult;
  return json::record("RemoveResult", json::required_field("path", &R::path),
                      json::required_field("removed", &R::removed));
}

constexpr auto record_fields(json::Tag<RenameResult>) {
  using R = RenameResult;
  return json::record("RenameResult", json::required_field("oldPath", &R::old_path),
                      json::required_field("newPath", &R::new_path));
}

using json::read_value;
using json::to_ordered_json;

// The read answer written straight to JSON text: its Base64 needs no escaping, and a general
// serializer spends most of a large read's time looking at each of its characters.
std::string to_json_text(const FileReadResult& r);
// The same text made while the content arrives, in one block of its final size (up to 28 MB
// for the largest read): the counts that come before the Base64 are written from the stat,
// each piece is encoded straight after them, and only a read that ends with other counts (the
// file changed meanwhile) writes the head again. No copy of the content or its Base64 is made.
class ReadAnswer {
 public:
  // `size`: the stat's size; `limit`: the most bytes the answer holds.
  ReadAnswer(std::uint64_t size, std::uint64_t limit);
  void append(std::string_view content) { encoded_.append(content); }
  std::string finish(std::uint64_t bytes, std::uint64_t total_size, bool truncated, const FileStat& meta) &&;

 private:
  std::uint64_t bytes_;
  std::uint64_t total_size_;
  bool truncated_;
  std::size_t head_size_ = 0;
  Base64Appender encoded_;
};
// A command's answer as JSON text. A name need not be UTF-8: such bytes are shown replaced
// rather than failing the whole answer.
std::string answer_text(const json::OrderedJson& value);
template <class T>
Result<std::string> answer_text(Result<T> r) {
  if (!r) return r.take_err();
  return answer_text(json::ordered_value(*r));
}
// Details objects: keys in byte order.
json::Json to_json(const TooLargeDetails& d);
json::Json to_json(const TreeLimitDetails& d);

inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDirectory = 0040000;
inline constexpr std::uint32_t kTypeSymlink = 0120000;

// Directory only when the permissions are present and say so: a link that was not followed
// never reads as one.
bool sftp_attrs_are_dir(const ssh::SftpAttributes& attrs);
FileStat file_stat_from_sftp_attrs(std::optional<std::string> path, const ssh::SftpAttributes& attrs);
// `mtime` is null before the epoch.
FileStat file_stat_from_metadata(std::optional<std::string> path, const struct ::stat& meta);
// `dir` exactly as the listing was asked for, then "/" unless it is empty or ends in one.
std::string join_remote_child(std::string_view dir, std::string_view name);
DirEntry dir_entry_from_sftp(std::string_view dir, const ssh::SftpEntry& entry);

// The listing order: directories first, then by the fully lower-cased names byte by byte,
// then by the names as they are. True when `a` goes before `b`.
bool compare_dir_entries(const DirEntry& a, const DirEntry& b);
// A stable sort in that order (each name lower-cased once).
void sort_dir_entries(std::vector<DirEntry>& entries);

}  // namespace otl::files
