#pragma once
// Files that others read or that must survive a crash: written to a temporary sibling, flushed
// to stable storage, renamed into place, then the directory is flushed.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "otl/core/result.hpp"

namespace otl {

enum class AtomicStep { open, restrict, write, sync, rename, dir_sync };

struct AtomicWriteError {
  AtomicStep step;
  std::string system;  // the system's error text
};

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Temporary sibling; empty means "<name>.tmp" beside the target.
  std::filesystem::path temp_path;
  bool sync_directory = true;
  // Flush the temporary file before the rename (off for records that may lose their last
  // update in a crash but never a whole file).
  bool sync_file = true;
  // Create the temporary name exclusively and never through a link; when that open fails the
  // name is someone else's and is left alone.
  bool exclusive = false;
  // Leave the temporary file after a failure, for records whose last attempt is kept to look at.
  bool keep_temp_on_failure = false;
};

// Returns nothing on success. On failure before the rename the target is untouched and the
// temporary file is removed (unless the options keep it).
std::optional<AtomicWriteError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                  const AtomicWriteOptions& options = {});

// Full device flush of an open descriptor (fsync; on macOS this would be F_FULLFSYNC).
int full_sync(int fd);
Result<void> sync_directory(const std::filesystem::path& dir);

// Reads a whole file; "not found" is reported through the flag so callers can tell it apart.
struct ReadFileError {
  bool not_found = false;
  std::string system;
};
std::optional<std::string> read_file(const std::filesystem::path& path, ReadFileError* error);

// Reads a regular file (symbolic links followed) of at most `max_bytes`. Anything else (a
// device, FIFO, socket or directory) is refused without being read; opening never blocks on a
// FIFO. The limit is checked while reading, so a file that grows past it (or whose size the
// system misreports) is refused as well.
struct BoundedReadError {
  enum class Kind { not_found, not_regular, too_large, system };
  Kind kind = Kind::system;
  std::string system;  // the system's error text (kind system and not_found)
};
// Opens a regular file for reading (symbolic links followed) the way read_regular_file does:
// the open never blocks on a FIFO and the type is checked on the descriptor. Answers the
// descriptor, in blocking mode and close-on-exec, with its status in `st`; or -1 and the
// failure in `error` (errno holds the system's error, 0 for a file that is not regular).
int open_regular_file(const std::filesystem::path& path, BoundedReadError* error, struct ::stat* st = nullptr);
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             BoundedReadError* error);

// Creates a directory with parents and sets it to the mode (also when it existed).
Result<void> ensure_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

std::string errno_text(int err);

}  // namespace otl
