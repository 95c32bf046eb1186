/*
 * Replaces files atomically, reads them whole or up to a limit, and prepares private directories.
 * A write goes through a temporary file that is given its mode, filled, flushed and closed before
 * the rename, so readers of the target see the old or the new content. Both readers share one loop
 * that also closes the descriptor. System errors are saved before any cleanup call that could
 * overwrite errno.
 */
#include "otl/core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "otl/core/io.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace otl {

std::string errno_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

int full_sync(int fd) { return ::fsync(fd); }

Result<void> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return err(errno_text(e));
  return ok();
}

std::optional<AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                  const AtomicWriteOptions& options) {
  std::filesystem::path tmp = options.temp_path;
  // Appended to the full name, so "a/b.json" uses "a/b.json.tmp"; staying in the same directory
  // lets rename replace the target in one step.
  if (tmp.empty()) tmp = target.string() + ".tmp";
  auto fail = [&](AtomicStep step, int e) {
    if (!options.keep_temp_on_failure) ::unlink(tmp.c_str());
    return std::optional<AtomicWriteError>(AtomicWriteError{step, errno_text(e)});
  };
  const int flags = options.exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                      : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, options.mode);
  // Returns without the fail helper, which would unlink a file this call did not create.
  if (fd < 0 && options.exclusive) return AtomicWriteError{AtomicStep::open, errno_text(errno)};
  if (fd < 0) return fail(AtomicStep::open, errno);
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again before any bytes are written.
  if (::fchmod(fd, options.mode) != 0) {
    int e = errno;
    ::close(fd);
    return fail(AtomicStep::restrict, e);
  }
  if (int e = write_all(fd, bytes)) {
    ::close(fd);
    return fail(AtomicStep::write, e);
  }
  if (options.sync_file && full_sync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(AtomicStep::sync, e);
  }
  // close can report a delayed write error, so it is checked before the rename and counted as a
  // write failure.
  if (::close(fd) != 0) return fail(AtomicStep::write, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(AtomicStep::rename, errno);
  if (options.sync_directory) {
    auto parent = target.parent_path();
    // A bare file name has an empty parent path, which means the current directory.
    if (parent.empty()) parent = ".";
    auto synced = sync_directory(parent);
    // The target already holds the new bytes here and the temporary name is gone, so nothing is
    // cleaned up.
    if (!synced) return AtomicWriteError{AtomicStep::dir_sync, synced.error()};
  }
  return std::nullopt;
}

namespace {

// Reads an open descriptor to its end and closes it. Answers 0, the errno of a failed read, or
// -1 when the bytes pass max_bytes.
int read_to_end(int fd, std::uint64_t max_bytes, std::string& out) {
  char buf[65536];
  int failure = 0;
  for (;;) {
    ssize_t n = read_some_retry(fd, buf, sizeof buf);
    if (n < 0) {
      failure = errno;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so out stays within the limit: with max_bytes 10, ten bytes pass
    // and an eleventh answers -1.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      failure = -1;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, ReadFileError* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = ReadFileError{errno == ENOENT, errno_text(errno)};
    return std::nullopt;
  }
  std::string out;
  // No size can pass this maximum, so a nonzero answer here is an errno, not -1.
  if (int e = read_to_end(fd, std::numeric_limits<std::uint64_t>::max(), out)) {
    if (error) *error = ReadFileError{false, errno_text(e)};
    return std::nullopt;
  }
  return out;
}

int open_regular_file(const std::filesystem::path& path, BoundedReadError* error, struct ::stat* st) {
  using Kind = BoundedReadError::Kind;
  auto fail = [error](Kind kind, int e) {
    if (error) *error = BoundedReadError{kind, e ? errno_text(e) : std::string()};
    // Set last, because the calls before it may change errno.
    errno = e;
    return -1;
  };
  // Non-blocking, so the open of a FIFO with no writer returns at once; the type is checked
  // on the descriptor itself, so the file cannot be swapped between the check and the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(errno == ENOENT ? Kind::not_found : Kind::system, errno);
  struct ::stat own {};
  // The status is needed for the type check even when the caller does not ask for it.
  struct ::stat& meta = st ? *st : own;
  if (::fstat(fd, &meta) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Kind::system, e);
  }
  if (!S_ISREG(meta.st_mode)) {
    ::close(fd);
    return fail(Kind::not_regular, 0);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK served only the open; the caller gets a descriptor in blocking mode.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             BoundedReadError* error) {
  using Kind = BoundedReadError::Kind;
  int fd = open_regular_file(path, error);
  if (fd < 0) return std::nullopt;
  auto fail = [error](Kind kind, int e) -> std::optional<std::string> {
    if (error) *error = BoundedReadError{kind, e ? errno_text(e) : std::string()};
    return std::nullopt;
  };
  std::string out;
  int e = read_to_end(fd, max_bytes, out);
  // -1 is the size marker and not an errno, so it is sorted out before errno_text.
  if (e == -1) return fail(Kind::too_large, 0);
  if (e) return fail(Kind::system, e);
  return out;
}

Result<void> ensure_private_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec.message());
  // Sets the mode whatever the umask left, on the last directory only; parents created above keep
  // their default mode.
  if (::chmod(dir.c_str(), mode) != 0) return err(errno_text(errno));
  return ok();
}

}  // namespace otl
