/*
 * Creates a directory along with its missing parents, reporting 0 or an errno value, and tells
 * directories from regular files among `readdir` entries.
 */
#include "otl/agent_files/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace otl::agent::detail {

namespace fs = std::filesystem;

int make_dirs(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  fs::path parent = dir.parent_path();
  // A bare relative name has an empty parent and the root is its own parent; both end the
  // recursion.
  if (!parent.empty() && parent != dir) {
    if (int e = make_dirs(parent, mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have created the directory since the first `stat`, which counts as
    // success.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return errno;
  }
  return 0;
}

namespace {

bool entry_has_type(const fs::path& dir, const dirent* entry, unsigned char type, mode_t format) {
  if (entry->d_type == type) return true;
  // Some filesystems report no type, so `lstat` decides; a symlink matches neither type.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (::lstat((dir / entry->d_name).c_str(), &st) != 0) return false;
  return (st.st_mode & S_IFMT) == format;
}

}  // namespace

bool entry_is_directory(const fs::path& dir, const dirent* entry) { return entry_has_type(dir, entry, DT_DIR, S_IFDIR); }

bool entry_is_regular_file(const fs::path& dir, const dirent* entry) {
  return entry_has_type(dir, entry, DT_REG, S_IFREG);
}

}  // namespace otl::agent::detail
