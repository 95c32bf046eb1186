#pragma once
// Directory and listing helpers of the agent side's files, shared by its libraries (not part of
// any interface outside the agent side).
#include <dirent.h>
#include <sys/types.h>

#include <filesystem>

namespace otl::agent::detail {

// Creates `dir` and its missing parents, each new one with `mode` (less the umask); an existing
// directory is accepted as it is. Answers errno, 0 on success.
int make_dirs(const std::filesystem::path& dir, mode_t mode);

// Whether a listing entry is of the type; an entry the listing does not type (DT_UNKNOWN) is
// typed with lstat, so a link is never taken for what it points to.
bool entry_is_directory(const std::filesystem::path& dir, const dirent* entry);
bool entry_is_regular_file(const std::filesystem::path& dir, const dirent* entry);

}  // namespace otl::agent::detail
