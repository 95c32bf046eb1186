#pragma once
// The local file commands' common ground: the path guards every local operation applies first,
// the home directory, the reading commands, write and mkdir. Each command runs its body on the runtime's
// blocking pool; a body answers its record or a coded text for map_local_fs_error.
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <functional>

#include <asio/awaitable.hpp>

#include "otl/core/error.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {

// Absolute, not blank, no NUL, no leading "//", no ".." piece; empty and "." pieces dropped.
// Answers the normalised path ("/" or "/a/b", never a trailing "/").
Result<std::string> validate_absolute_local_path(std::string_view path);
// As above, and never the root or the home directory itself (compared as text).
Result<std::string> guard_local_mutation(std::string_view path);
// $HOME as it stands (as text), or a localfs text when unset, blank or not absolute.
Result<std::string> local_home_dir();
// The path with its last piece replaced by `name` ("/" + name for the root).
std::string sibling_path(std::string_view path, std::string_view name);
std::string prefix_error_code_str(std::string_view code, std::string_view message);

// Numbers local uploads, local download parts and local rename staging names; its own
// counter, starting at 1.
class LocalFileIdCounter {
 public:
  static std::uint64_t next();
};

// The bodies, run on the blocking pool by the commands below; each answers its record as JSON
// text (answer_text) or a coded text for map_local_fs_error.
Result<std::string> local_fs_home_body();
Result<std::string> local_fs_list_body(const std::string& path);
Result<std::string> local_fs_stat_body(const std::string& path);
Result<std::string> local_fs_realpath_body(const std::string& path);
Result<std::string> local_fs_read_body(const std::string& path, std::optional<std::uint64_t> max_bytes,
                                             bool truncate);
Result<std::string> local_fs_write_body(const std::string& path, const std::string& base64,
                                        std::optional<std::uint64_t> expected_mtime,
                                        std::optional<std::uint32_t> mode);
Result<std::string> local_fs_mkdir_body(const std::string& path, bool recursive);
Result<std::string> local_fs_rename_body(const std::string& old_path, const std::string& new_path, bool overwrite);
Result<std::string> local_fs_remove_body(const std::string& path, bool recursive);

// The path's staging name beside it: "{last piece}.local-rename-{n}.rename", n taken from
// LocalFileIdCounter.
std::string rename_staging_path(std::string_view path);
// The renames of rename_with_staging go through this call, so tests can make one step fail.
using RenameCall = int (*)(const char* from, const char* to);
// Replaces an existing non-directory `target` with `source`: the target is set aside under a
// staging name until the source is in place, and every failed step is undone as far as it can be.
Result<void> rename_with_staging(const std::string& source, const std::string& target,
                                 RenameCall rename_call = &::rename);
std::string tree_limit_error(std::uint32_t entries, std::uint32_t depth, std::uint32_t removed, bool partial);

// Runs a local body on the blocking pool. A body that throws answers
// "localfs: Local filesystem task failed: {what}" (map_local_fs_error keeps that code).
template <class T>
asio::awaitable<Result<T>> run_local(std::function<Result<T>()> body) {
  try {
    co_return co_await runtime().run_blocking(std::move(body));
  } catch (const std::exception& e) {
    co_return err(coded("localfs", std::string("Local filesystem task failed: ") + e.what()));
  } catch (...) {
    co_return err(coded("localfs", "Local filesystem task failed: unknown failure"));
  }
}

// The local file commands: the record as JSON text, or the failure text for map_local_fs_error.
asio::awaitable<Result<std::string>> local_fs_home_command();
asio::awaitable<Result<std::string>> local_fs_list_command(std::string path);
asio::awaitable<Result<std::string>> local_fs_stat_command(std::string path);
asio::awaitable<Result<std::string>> local_fs_realpath_command(std::string path);
asio::awaitable<Result<std::string>> local_fs_read_command(std::string path, std::optional<std::uint64_t> max_bytes,
                                                           bool truncate);
asio::awaitable<Result<std::string>> local_fs_write_command(std::string path, std::string base64,
                                                            std::optional<std::uint64_t> expected_mtime,
                                                            std::optional<std::uint32_t> mode);
asio::awaitable<Result<std::string>> local_fs_mkdir_command(std::string path, bool recursive);
asio::awaitable<Result<std::string>> local_fs_rename_command(std::string old_path, std::string new_path,
                                                             bool overwrite);
asio::awaitable<Result<std::string>> local_fs_remove_command(std::string path, bool recursive);

}  // namespace otl::files
