/*
 * Builds temporary names beside a destination and supplies the low-level steps for creating,
 * moving, syncing and closing local files. Failures come back as errno values instead of
 * exceptions, so callers can tell a taken name from other trouble.
 */
#include "local_temp.hpp"

#include "otl/files/transfer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace otl::files {

std::string temporary_path(std::string_view path, std::string_view id) {
  constexpr std::size_t kNameMax = 255;
  const auto slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string tail = "." + std::string(id) + ".part";
  // The limit applies to the last name, not the whole path. With a 36-byte id the tail takes 42
  // bytes, so a 250-byte name is cut to 213 and the sum is 255 again.
  if (name.size() + tail.size() > kNameMax) {
    std::size_t keep = kNameMax > tail.size() ? kNameMax - tail.size() : 0;
    // Never inside a UTF-8 sequence: step back over continuation bytes.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  return std::string(dir) + std::string(name) + tail;
}

}  // namespace otl::files

namespace otl::files::detail {

int create_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd < 0 ? -errno : fd;
}

int rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
  // A file system without the flag: a hard link refuses a taken name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void sync_parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  // "a.txt" syncs ".", "/a.txt" syncs "/" and "/srv/a.txt" syncs "/srv".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

int Fd::close() {
  if (fd < 0) return 0;
  int r = ::close(fd);
  // Cleared even when close fails, so the destructor cannot close a number that has since been
  // reused.
  fd = -1;
  return r == 0 ? 0 : errno;
}

}  // namespace otl::files::detail
