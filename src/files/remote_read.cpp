// The remote reading commands: listing, stat, realpath and the bounded read.
#include <algorithm>
#include <span>

#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/records.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {

namespace {

asio::awaitable<Result<std::vector<DirEntry>>> list(LockedSessionRegistry& sessions, std::string id, std::string path) {
  auto session = co_await session::lookup_session(sessions, id);
  OTL_CO_TRY(session);
  // Resolving first expands the home shorthand and gives each entry a path built on the resolved
  // directory instead of on the caller's spelling.
  auto resolved = co_await realpath_remote(session->sftp, path);
  OTL_CO_TRY(resolved);
  auto listed = co_await session->sftp->list_directory(*resolved);
  if (!listed) {
    if (is_no_such_file(listed.error())) co_return err("ENOENT: " + *resolved + ": no such file or directory");
    co_return err("SFTP list failed for " + *resolved + ": " + sftp_error_description(listed.error()));
  }
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (const auto& e : *listed) {
    // The server's listing may contain the directory itself and its parent; neither is an entry of
    // it.
    if (e.filename == "." || e.filename == "..") continue;
    entries.push_back(dir_entry_from_sftp(*resolved, e));
  }
  sort_dir_entries(entries);
  co_return entries;
}

asio::awaitable<Result<FileStat>> stat(LockedSessionRegistry& sessions, std::string id, std::string path) {
  auto session = co_await session::lookup_session(sessions, id);
  OTL_CO_TRY(session);
  // The path goes to the server as given, with no realpath step before it. STAT follows links, so
  // the answer describes the target.
  auto attrs = co_await session->sftp->stat(path);
  if (!attrs) co_return err(sftp_status_error("stat", path, attrs.error()));
  co_return file_stat_from_sftp_attrs(std::nullopt, *attrs);
}

// No value takes the default; a given one is forced into range, so 0 becomes 1 and the limit is
// never zero.
std::uint64_t read_limit(std::optional<std::uint64_t> max_bytes) {
  if (!max_bytes) return kDefaultReadLimit;
  return std::clamp<std::uint64_t>(*max_bytes, 1, kLargestReadLimit);
}

// Shared by the check before the file is opened and the one after reading, so both refusals read
// alike.
constexpr std::string_view kReadLimitReason = "file exceeds the read limit";

// A default read (8 MiB) is in flight nearly whole at once; the answer holds it all anyway.
constexpr ssh::SftpPipeline kReadPipeline{255 * 1024, 32};
// The most bytes taken from the reader in one hand-off.
constexpr std::size_t kReadRun = 2u << 20;

// Answers the read's JSON text, made as the pieces arrive (ReadAnswer).
asio::awaitable<Result<std::string>> read(LockedSessionRegistry& sessions, std::string id, std::string path,
                                          std::optional<std::uint64_t> max_bytes, bool truncate) {
  const std::uint64_t limit = read_limit(max_bytes);
  auto session = co_await session::lookup_session(sessions, id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;
  auto attrs = co_await sftp->stat(path);
  if (!attrs) co_return err(sftp_status_error("stat", path, attrs.error()));
  if (sftp_attrs_are_dir(*attrs)) co_return err("EISDIR: " + path + " is a directory");
  // A server may leave the size out. It then counts as 0, passes the check below, and the bytes
  // actually read decide.
  const std::uint64_t size = attrs->size.value_or(0);
  // Refusing here spares the open and the transfer; with truncate a larger file is read up to the
  // limit.
  if (!truncate && size > limit) co_return err(format_too_large_error(size, limit, kReadLimitReason));
  const FileStat meta = file_stat_from_sftp_attrs(std::nullopt, *attrs);

  auto handle = co_await sftp->open(path, ssh::SFTP_READ);
  if (!handle) co_return err(sftp_status_error("open", path, handle.error()));
  // Never asks for more than one byte past the limit: enough to tell that the file is larger.
  // The pieces that have arrived are taken in one hand-off and encoded straight onto the end
  // of the answer while the rest is on its way.
  ReadAnswer answer(size, limit);
  // Counts the bytes received, including the one past the limit, which is counted but not put in
  // the answer.
  std::uint64_t total = 0;
  // A read error is kept, not returned at once, because the handle must be closed first.
  std::optional<std::string> failure;
  {
    // The inner block ends the reader's life before the handle is closed below.
    auto reader = sftp->open_reader(*handle, 0, limit + 1, kReadPipeline);
    while (total <= limit) {
      auto run = co_await reader->next_run(kReadRun);
      if (!run) {
        failure = "SFTP read failed: " + sftp_error_description(run.error());
        break;
      }
      // An empty run without an error is the end of the file.
      if (!*run) break;
      for (const auto& piece : **run) {
        // Only the part of a piece that lies under the limit is appended. With limit 10 and total
        // 8, a piece of 3 bytes makes total 11; kept goes from 8 to 10, so 2 bytes are appended.
        const std::uint64_t kept_before = std::min(total, limit);
        total += piece.size();
        const std::uint64_t kept = std::min(total, limit);
        answer.append(std::string_view(piece).substr(0, static_cast<std::size_t>(kept - kept_before)));
      }
    }
  }
  auto closed = co_await sftp->close(*handle);  // a failed close changes nothing here
  (void)closed;
  if (failure) co_return err(std::move(*failure));

  bool truncated = false;
  // Without truncate this happens when the file grew after the stat or its size was not given or
  // too small. The size told is then the count received, not the whole length.
  if (total > limit) {
    if (!truncate) co_return err(format_too_large_error(total, limit, kReadLimitReason));
    truncated = true;
  }
  const std::uint64_t bytes = std::min(total, limit);
  // The size is never told as less than the bytes returned: a stat size of 0 with 300 bytes read
  // gives 300. A file of 5000 cut at 1000 still gives 5000, marked as truncated.
  co_return std::move(answer).finish(bytes, std::max<std::uint64_t>(size, bytes), truncated, meta);
}

}  // namespace

asio::awaitable<Result<std::string>> sftp_list_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                       std::string path) {
  co_return answer_text(co_await list(sessions, std::move(connection_id), std::move(path)));
}

asio::awaitable<Result<std::string>> sftp_stat_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                       std::string path) {
  co_return answer_text(co_await stat(sessions, std::move(connection_id), std::move(path)));
}

asio::awaitable<Result<std::string>> sftp_realpath_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                           std::string path) {
  auto resolved = co_await resolve_remote_path(sessions, std::move(connection_id), std::move(path));
  OTL_CO_TRY(resolved);
  // The path is wrapped as a JSON string value before it becomes the answer's text.
  co_return answer_text(json::OrderedJson(std::move(*resolved)));
}

asio::awaitable<Result<std::string>> sftp_read_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                       std::string path, std::optional<std::uint64_t> max_bytes,
                                                       bool truncate) {
  // read already answers finished JSON text, so it is passed on without answer_text, unlike in the
  // other commands.
  co_return co_await read(sessions, std::move(connection_id), std::move(path), max_bytes, truncate);
}

}  // namespace otl::files
