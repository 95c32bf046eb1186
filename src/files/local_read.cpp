// The local path guards and the local reading commands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/local.hpp"
#include "otl/files/records.hpp"

namespace otl::files {

// Normalises by text alone, without touching the disk: "/a//b/./c/" becomes "/a/b/c". The result
// starts with one slash and has no trailing slash unless it is the root, which the slash
// arithmetic of location_of and child_of relies on.
Result<std::string> validate_absolute_local_path(std::string_view path) {
  if (trim_unicode(path).empty()) return err("EINVAL: Path must not be empty");
  if (path.find('\0') != std::string_view::npos) return err("EINVAL: Path must not contain a NUL byte");
  if (path.starts_with("//")) return err("EINVAL: UNC paths are not supported");
  if (!path.starts_with("/")) return err("EINVAL: Path must be absolute");
  std::string out;
  std::size_t start = 0;
  // `<=` lets a trailing slash yield one last empty piece, which is skipped; the last piece sets
  // `start` to size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    // Refused rather than folded: after a symbolic link, ".." leads to the parent of the link's
    // target, so cutting the piece before it could name another place.
    if (piece == "..") return err("EINVAL: Refusing a path that contains a '..' component");
    out.push_back('/');
    out.append(piece);
  }
  if (out.empty()) out = "/";
  return out;
}

// Answers HOME as it is spelled, only checked for being absolute; "." pieces, trailing slashes and
// links stay in, so a comparison has to normalise it first, as is_home_folder does.
Result<std::string> local_home_dir() {
  const char* raw = std::getenv("HOME");
  if (!raw) return err("localfs: The user home directory is unavailable");
  std::string home = utf8_lossy(raw);
  if (trim_unicode(home).empty()) return err("localfs: The user home directory is unavailable");
  if (!home.starts_with("/") || home.starts_with("//")) {
    return err("localfs: The user home directory is not an absolute path");
  }
  return home;
}

namespace {

// realpath allocates its result with malloc when given a null buffer, hence the free deleter. A
// path that does not resolve, such as one not yet created, is answered unchanged.
std::string resolved_or(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

// The folder a normalised path names once its parents are resolved; the final name is not
// followed, since a change of a link changes the link and not what it points at.
std::string location_of(const std::string& normal) {
  // Needs a path from validate_absolute_local_path. With "/link" pointing at "/home", "/link/me"
  // becomes "/home/me".
  const auto slash = normal.rfind('/');
  std::string parent = resolved_or(slash == 0 ? std::string("/") : normal.substr(0, slash));
  // A root parent is emptied because the appended piece brings its own slash: "/me" would
  // otherwise become "//me" and match nothing.
  if (parent == "/") parent.clear();
  return parent + normal.substr(slash);
}

// Whether the path is the home folder, however HOME spells it: a trailing slash, "." or "..",
// or a symbolic link on the way.
bool is_home_folder(const std::string& normal, const std::string& home_text) {
  // lexically_normal folds "/home/x/../me" to "/home/me" but leaves a trailing slash on
  // "/home/me/.", so the loop strips it while keeping a bare "/".
  std::string home = std::filesystem::path(home_text).lexically_normal().string();
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  if (home == normal) return true;
  // HOME is resolved to its end, the path only up to its parent. If HOME is "/home/me", a link to
  // "/data/me", the text comparison above catches "/home/me" and this one catches "/data/me".
  // Another link that merely points at the home folder does not match, so it can be changed as a
  // link.
  return location_of(normal) == resolved_or(home);
}

}  // namespace

// Answers the normalised path, and callers should work on that rather than on their argument,
// since the checks were made on it.
Result<std::string> guard_local_mutation(std::string_view path) {
  auto normal = validate_absolute_local_path(path);
  if (!normal) return normal;
  if (*normal == "/") return err("EINVAL: Refusing to modify a filesystem root");
  if (auto home = local_home_dir(); home && is_home_folder(*normal, *home)) {
    return err("EINVAL: Refusing to modify the user home root");
  }
  return normal;
}

// The slash is kept with the folder part: "/a/b" with "c" gives "/a/c", and "/a" with "c" gives
// "/c".
std::string sibling_path(std::string_view path, std::string_view name) {
  auto slash = path.rfind('/');
  if (path == "/" || slash == std::string_view::npos) return "/" + std::string(name);
  return std::string(path.substr(0, slash + 1)) + std::string(name);
}

std::string prefix_error_code_str(std::string_view code, std::string_view message) { return coded(code, message); }

std::uint64_t LocalFileIdCounter::next() {
  // One counter for the whole process, whichever object asks. fetch_add answers the value before
  // the increment, so the first id is 1 and two threads cannot get the same one.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

namespace {

// The local read's buffer: a multiple of three, so that no bytes wait between two reads.
constexpr std::size_t kLocalReadBuffer = 3u << 16;

// Out-of-range limits are adjusted, not refused: 0 becomes 1 byte and anything above 20 MiB
// becomes 20 MiB; no value means 8 MiB.
std::uint64_t read_limit(std::optional<std::uint64_t> max_bytes) {
  if (!max_bytes) return kDefaultReadLimit;
  return std::clamp<std::uint64_t>(*max_bytes, 1, kLargestReadLimit);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string child_of(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

}  // namespace

Result<std::string> local_fs_home_body() {
  auto home = local_home_dir();
  if (!home) return home.take_err();
  return answer_text(json::OrderedJson(std::move(*home)));
}

Result<std::string> local_fs_list_body(const std::string& path) {
  auto normal = validate_absolute_local_path(path);
  if (!normal) return normal.take_err();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(normal->c_str()));
  if (!dir) return err(local_io_error("list", *normal, errno));
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (!d) break;  // the end, or an entry that cannot be read: either way nothing more to list
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = child_of(*normal, d->d_name);
    struct ::stat meta {};
    // lstat describes the link itself: a link to a directory is listed with is_symlink set and
    // is_dir false, sorts among the files, and its `len` is that of the link.
    if (::lstat(full.c_str(), &meta) != 0) continue;  // vanished meanwhile
    DirEntry e;
    // Only the answer's texts are made valid UTF-8. The lstat above used the raw bytes, so an
    // entry whose name is not UTF-8 is still found and listed.
    e.name = utf8_lossy(name);
    e.path = utf8_lossy(full);
    e.is_dir = S_ISDIR(meta.st_mode);
    e.is_symlink = S_ISLNK(meta.st_mode);
    e.len = static_cast<std::uint64_t>(meta.st_size);
    entries.push_back(std::move(e));
  }
  sort_dir_entries(entries);
  return answer_text(json::ordered_value(entries));
}

Result<std::string> local_fs_stat_body(const std::string& path) {
  auto normal = validate_absolute_local_path(path);
  if (!normal) return normal.take_err();
  struct ::stat meta {};
  // Describes a link and not its target, unlike the stat in local_fs_read_body, which follows it.
  if (::lstat(normal->c_str(), &meta) != 0) return err(local_io_error("stat", *normal, errno));
  return answer_text(to_ordered_json(file_stat_from_metadata(*normal, meta)));
}

Result<std::string> local_fs_realpath_body(const std::string& path) {
  auto normal = validate_absolute_local_path(path);
  if (!normal) return normal.take_err();
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(normal->c_str(), nullptr), &std::free);
  // Every piece of the path must exist for this to succeed; there is no fallback to the unresolved
  // path as in resolved_or.
  if (!resolved) return err(local_io_error("realpath", *normal, errno));
  return answer_text(json::OrderedJson(utf8_lossy(resolved.get())));
}

Result<std::string> local_fs_read_body(const std::string& path, std::optional<std::uint64_t> max_bytes,
                                       bool truncate) {
  const std::uint64_t limit = read_limit(max_bytes);
  auto normal = validate_absolute_local_path(path);
  if (!normal) return normal.take_err();
  struct ::stat meta {};
  if (::stat(normal->c_str(), &meta) != 0) return err(local_io_error("stat", *normal, errno));
  if (S_ISDIR(meta.st_mode)) return err("EISDIR: " + *normal + " is a directory");
  if (!S_ISREG(meta.st_mode)) return err("EINVAL: " + *normal + " is not a regular file");
  const auto size = static_cast<std::uint64_t>(meta.st_size);
  // Refuses by the stat's size before opening; the count made while reading repeats the check for
  // a file that grew since.
  if (size > limit && !truncate) return err(local_too_large_error(size, limit, "file exceeds the read limit"));
  int fd = open_regular_file(*normal, nullptr);
  // A negative descriptor with errno 0 means the object was not a regular file, so this test has
  // to come before the one that reports errno.
  if (fd < 0 && errno == 0) return err("EINVAL: " + *normal + " is not a regular file");
  if (fd < 0) return err(local_io_error("open", *normal, errno));
  // Read through a small buffer and encoded straight into the answer: the content is never
  // held whole beside its Base64. At most one byte past the limit is read, enough to tell
  // that the file is larger (it may have grown since the stat).
  ReadAnswer answer(size, limit);
  std::vector<char> buffer(kLocalReadBuffer);
  std::uint64_t total = 0;
  int failure = 0;
  while (total <= limit) {
    // With limit 10 and a 25-byte file, the first read asks for 11 bytes. If it gets them, total
    // is 11, 10 bytes are appended and the loop ends with total above the limit. Inside the loop
    // total is at most the limit, so at least one byte is asked for and a zero count can only mean
    // the end of the file.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - total));
    ssize_t n = read_some_retry(fd, buffer.data(), want);
    if (n < 0) {
      // Saved at once, because the close below may overwrite errno.
      failure = errno;
      break;
    }
    if (n == 0) break;
    const std::uint64_t kept_before = total;
    total += static_cast<std::uint64_t>(n);
    answer.append(std::string_view(buffer.data(), static_cast<std::size_t>(std::min(total, limit) - kept_before)));
  }
  ::close(fd);
  if (failure) return err(local_io_error("read", *normal, failure));
  bool truncated = false;
  if (total > limit) {
    if (!truncate) return err(local_too_large_error(total, limit, "file exceeds the read limit"));
    truncated = true;
  }
  const std::uint64_t bytes = std::min(total, limit);
  // The total is at least what was read: a file of 5 bytes at the stat that had 10 when read
  // answers 10. The mtime comes from the stat made before the reading, so a change during the read
  // that moves the mtime shows up as a conflict when a later write expects this value.
  return std::move(answer).finish(bytes, std::max<std::uint64_t>(size, bytes), truncated,
                                  file_stat_from_metadata(std::nullopt, meta));
}

namespace {

using Body = std::function<Result<std::string>()>;

// Built outside the coroutines: g++ 12 mishandles lambda captures made inside them.
Body bind_path(Result<std::string> (*f)(const std::string&), std::string path) {
  // The body owns its path and hands it on by reference, so the reference stays good for as long
  // as the body itself exists.
  return [f, path = std::move(path)] { return f(path); };
}

Body bind_read(std::string path, std::optional<std::uint64_t> max_bytes, bool truncate) {
  return [path = std::move(path), max_bytes, truncate] { return local_fs_read_body(path, max_bytes, truncate); };
}

Body bind_write(std::string path, std::string base64, std::optional<std::uint64_t> expected_mtime,
                std::optional<std::uint32_t> mode) {
  // The Base64 can be over 11 million characters, so it is moved at each step from the command
  // into the body.
  return [path = std::move(path), base64 = std::move(base64), expected_mtime, mode] {
    return local_fs_write_body(path, base64, expected_mtime, mode);
  };
}

Body bind_mkdir(std::string path, bool recursive) {
  return [path = std::move(path), recursive] { return local_fs_mkdir_body(path, recursive); };
}

Body bind_rename(std::string old_path, std::string new_path, bool overwrite) {
  return [old_path = std::move(old_path), new_path = std::move(new_path), overwrite] {
    return local_fs_rename_body(old_path, new_path, overwrite);
  };
}

Body bind_remove(std::string path, bool recursive) {
  return [path = std::move(path), recursive] { return local_fs_remove_body(path, recursive); };
}

}  // namespace

// This and the commands below are plain functions, not coroutines: their parameters are gone once
// the awaitable is returned, before the work is awaited. Whatever the work needs must therefore be
// moved into the body.
asio::awaitable<Result<std::string>> local_fs_rename_command(std::string old_path, std::string new_path, bool overwrite) {
  return run_local(bind_rename(std::move(old_path), std::move(new_path), overwrite));
}

asio::awaitable<Result<std::string>> local_fs_remove_command(std::string path, bool recursive) {
  return run_local(bind_remove(std::move(path), recursive));
}

asio::awaitable<Result<std::string>> local_fs_write_command(std::string path, std::string base64,
                                                    std::optional<std::uint64_t> expected_mtime,
                                                    std::optional<std::uint32_t> mode) {
  return run_local(bind_write(std::move(path), std::move(base64), expected_mtime, mode));
}

asio::awaitable<Result<std::string>> local_fs_mkdir_command(std::string path, bool recursive) {
  return run_local(bind_mkdir(std::move(path), recursive));
}

// With no arguments to keep, the function itself serves as the body.
asio::awaitable<Result<std::string>> local_fs_home_command() { return run_local(Body(&local_fs_home_body)); }

asio::awaitable<Result<std::string>> local_fs_list_command(std::string path) {
  return run_local(bind_path(&local_fs_list_body, std::move(path)));
}

asio::awaitable<Result<std::string>> local_fs_stat_command(std::string path) {
  return run_local(bind_path(&local_fs_stat_body, std::move(path)));
}

asio::awaitable<Result<std::string>> local_fs_realpath_command(std::string path) {
  return run_local(bind_path(&local_fs_realpath_body, std::move(path)));
}

// The limit is passed on as given; local_fs_read_body brings it into range.
asio::awaitable<Result<std::string>> local_fs_read_command(std::string path, std::optional<std::uint64_t> max_bytes,
                                                   bool truncate) {
  return run_local(bind_read(std::move(path), max_bytes, truncate));
}

}  // namespace otl::files
