// The local changing commands that need no staging or tree walk: write and mkdir.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "local_temp.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/local.hpp"
#include "otl/files/records.hpp"

namespace otl::files {

namespace {

constexpr std::string_view kWriteLimitReason = "write payload exceeds the 8 MiB limit";

// The same conversion fills the mtime of a stat or read answer, so a value handed out there
// compares equal here while the file is unchanged.
std::optional<std::uint64_t> mtime_ms(const struct ::stat& meta) { return file_stat_from_metadata(std::nullopt, meta).mtime; }

}  // namespace

// Everything that can be refused from the arguments or the expected mtime is checked before the
// open, because the open truncates: a bad payload or a conflict leaves the old content as it was.
Result<std::string> local_fs_write_body(const std::string& path, const std::string& base64,
                                        std::optional<std::uint64_t> expected_mtime,
                                        std::optional<std::uint32_t> mode) {
  auto normal = guard_local_mutation(path);
  if (!normal) return normal.take_err();
  if (base64.size() > kLongestWriteBase64) {
    return err(local_too_large_error(base64.size(), kLargestWrite, kWriteLimitReason));
  }
  auto content = base64_decode_strict(base64);
  if (!content) return err("EINVAL: Invalid base64 payload: " + content.error());
  // The text limit alone lets one byte too many through: 11184812 characters without padding
  // decode to 8388609 bytes, one above the 8388608 allowed.
  if (content->size() > kLargestWrite) return err(local_too_large_error(content->size(), kLargestWrite, kWriteLimitReason));

  if (expected_mtime) {
    struct ::stat meta {};
    std::optional<std::uint64_t> actual;
    if (::stat(normal->c_str(), &meta) == 0) actual = mtime_ms(meta);
    // A missing file leaves `actual` empty, which differs from any given value, so it is a
    // conflict too.
    if (actual != expected_mtime) {
      return err("ECONFLICT: local file changed since it was opened (expected mtime " + std::to_string(*expected_mtime) +
                 " ms, actual " + (actual ? std::to_string(*actual) + " ms" : std::string("missing")) + ")");
    }
  }
  // In place, as the editor expects of a save: no temporary name.
  int fd = ::open(normal->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(local_io_error("write", *normal, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (int e = write_all(fd, *content)) return err(local_io_error("write", *normal, e));
  // The mask drops file-type bits: 0100644 becomes 0644. Without a mode an existing file keeps its
  // permissions, and a new one has 0666 less the umask.
  if (mode && ::chmod(normal->c_str(), static_cast<mode_t>(*mode & 07777)) != 0) {
    return err(local_io_error("chmod", *normal, errno));
  }
  struct ::stat after {};
  if (::stat(normal->c_str(), &after) != 0) return err(local_io_error("stat", *normal, errno));
  return answer_text(to_ordered_json(file_stat_from_metadata(*normal, after)));
}

Result<std::string> local_fs_mkdir_body(const std::string& path, bool recursive) {
  auto normal = guard_local_mutation(path);
  if (!normal) return normal.take_err();
  struct ::stat meta {};
  // The final name is not followed: a link to a directory is EEXIST here, while an existing
  // directory succeeds with or without `recursive`.
  if (::lstat(normal->c_str(), &meta) == 0) {
    if (S_ISDIR(meta.st_mode)) return answer_text(to_ordered_json(PathResult{*normal}));
    return err("EEXIST: " + *normal + " already exists and is not a directory");
  }
  if (!recursive) {
    if (::mkdir(normal->c_str(), 0777) != 0) return err(local_io_error("mkdir", *normal, errno));
    return answer_text(to_ordered_json(PathResult{*normal}));
  }
  // Every missing ancestor from the top down; one that exists or appears meanwhile is fine.
  std::size_t at = 0;
  while (at != std::string::npos) {
    // For "/a/b" the prefixes are "/a" (at = 2), then the whole path (at = npos), after which a
    // `continue` ends the loop.
    at = normal->find('/', at + 1);
    const std::string prefix = normal->substr(0, at);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int e = errno;
    struct ::stat st {};
    // Unlike the lstat above, this follows links, so a linked directory may stand along the way.
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A file along the way: the next level's own failure (not a directory) tells it.
    if (e == EEXIST && at != std::string::npos) continue;
    return err(local_io_error("mkdir", *normal, e));
  }
  return answer_text(to_ordered_json(PathResult{*normal}));
}

}  // namespace otl::files
