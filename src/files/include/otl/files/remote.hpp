#pragma once
// The remote file commands over the SFTP session of a live session, and the path functions
// that other subsystems build on (the agent runs resolve the remote home and create their
// prompt directory with resolve_remote_path and make_remote_dir).
//
// Inside, every failure is one text: coded ("ENOENT: ...") where the failure is known
// exactly, plain words otherwise; the command boundary turns it into the command error with
// map_file_error (sftp_write with its own four-way reading).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/core/error.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"
#include "otl/session/registry.hpp"
#include "otl/ssh/sftp.hpp"

namespace otl::files {

using Sftp = std::shared_ptr<ssh::SftpSession>;
using session::LockedSessionRegistry;

// The limits of reads and writes.
inline constexpr std::uint64_t kDefaultReadLimit = 8ull << 20;
inline constexpr std::uint64_t kLargestReadLimit = 20ull << 20;
inline constexpr std::uint64_t kLargestWrite = 8ull << 20;
inline constexpr std::size_t kLongestWriteBase64 = 11184812;  // 4 * ceil((8 MiB + 1) / 3)
// The bounds of one recursive removal; the removed directory itself is depth 1.
inline constexpr std::uint32_t kTreeMaxEntries = 50000;
inline constexpr std::uint32_t kTreeMaxDepth = 64;

// Blank (Unicode white space only) → "Path must not be empty"; a NUL byte → EINVAL.
Result<std::string> check_remote_path(std::string path);
// The path's own attributes (LSTAT); nothing when the server says it does not exist.
asio::awaitable<Result<std::optional<ssh::SftpAttributes>>> lstat_remote_path(Sftp sftp, std::string path);
// REALPATH, with "~", "~/..." and "~\..." joined onto the home directory without resolving.
asio::awaitable<Result<std::string>> realpath_remote(Sftp sftp, std::string path);
asio::awaitable<Result<std::string>> resolve_remote_path(LockedSessionRegistry& sessions, std::string connection_id,
                                                         std::string path);
// One directory, or every missing prefix with `recursive`; an existing directory is fine, an
// existing non-directory (a link included) is EEXIST. Answers the path as given.
asio::awaitable<Result<std::string>> make_remote_dir(LockedSessionRegistry& sessions, std::string connection_id,
                                                     std::string path, bool recursive);
asio::awaitable<Result<void>> make_one_remote_dir(Sftp sftp, std::string path);

// Writes `bytes` from `offset` through the open handle, then closes it. Every WRITE is
// answered before the CLOSE, so a refused one is never lost. Answers the first failure.
asio::awaitable<std::optional<ssh::Error>> write_and_close(Sftp sftp, ssh::SftpHandle handle, std::uint64_t offset,
                                                           std::string bytes);

// The guard of the removing and renaming commands: no ".." piece, never the root or the home
// shorthand. Answers the path unchanged.
Result<std::string> guard_remote_mutation(std::string path);
// Removes a tree in two passes (nothing is removed when the check pass meets a limit);
// links are removed as links, never followed. A large tree is worked on over a few more SFTP
// sessions of the session's connection, opened for the removal and closed with it.
asio::awaitable<Result<void>> remove_remote_tree(session::SessionRef session, std::string path);

std::string remote_conflict_error(std::uint64_t expected_ms, std::optional<std::uint64_t> actual_ms);
std::string remote_tree_limit_error(std::uint32_t entries, std::uint32_t depth, std::uint32_t removed, bool partial);

// The commands answer their record as JSON text (answer_text) or the failure text, which the
// command boundary reads with map_file_error (sftp_write with map_sftp_write_error).
asio::awaitable<Result<std::string>> sftp_list_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                       std::string path);
asio::awaitable<Result<std::string>> sftp_stat_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                       std::string path);
asio::awaitable<Result<std::string>> sftp_realpath_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                           std::string path);
asio::awaitable<Result<std::string>> sftp_read_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                       std::string path, std::optional<std::uint64_t> max_bytes,
                                                       bool truncate);
asio::awaitable<Result<std::string>> sftp_write_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                        std::string path, std::string base64,
                                                        std::optional<std::uint64_t> expected_mtime,
                                                        std::optional<std::uint32_t> mode);
asio::awaitable<Result<std::string>> sftp_mkdir_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                        std::string path, bool recursive);
asio::awaitable<Result<std::string>> sftp_rename_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                         std::string old_path, std::string new_path, bool overwrite);
asio::awaitable<Result<std::string>> sftp_remove_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                         std::string path, bool recursive);

// sftp_write's own reading of its failure texts: a coded not_found (the session registry's) or
// ECONFLICT keeps its code and message; a text without one is read by the server's words.
AppError map_sftp_write_error(std::string_view text);

}  // namespace otl::files
