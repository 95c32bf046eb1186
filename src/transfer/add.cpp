/*
 * Turns local and remote paths into entries of a transfer station and starts fetching each into
 * the station's cache. Both adders check a path, build an entry and hand it to
 * insert_entry_and_fetch, which makes the directory, records the entry and schedules the job. A
 * path that fails is listed as rejected, and the loop goes on with the next. The operation lock is
 * taken before the state lock.
 */
#include "otl/transfer/add.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "otl/state/app_state.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/core/text.hpp"
#include "otl/session/registry.hpp"
#include "otl/transfer/engine.hpp"
#include "otl/transfer/paths.hpp"

namespace otl::transfer {
namespace {

// Best effort: the caller is already returning its own refusal, which a failed deletion must not
// replace.
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

RejectedPath rejected(const std::string& path, std::string_view coded_text) {
  auto e = transfer_error_from_text(coded_text);
  return RejectedPath{path, std::move(e.code), std::move(e.message)};
}

TransferEntry new_entry(std::string name, std::uint64_t size, SourceKind kind, std::string source_path,
                        std::optional<std::string> connection_id) {
  const auto now = now_millis();
  TransferEntry e;
  e.id = new_transfer_id("entry");
  // Derived before the name is moved from on the next line.
  e.cache_file = sanitize_cache_file_name(name);
  e.name = std::move(name);
  e.size = size;
  e.source_kind = kind;
  e.source_path = std::move(source_path);
  e.connection_id = std::move(connection_id);
  e.status = EntryStatus::fetching;
  e.created_at = now;
  e.updated_at = now;
  return e;
}

}  // namespace

// Picks the last non-empty piece between slashes: "/var/log//" sets last to "var", then "log", and
// the empty pieces after that change nothing. Text without such a piece, such as "/", gives
// "remote-file".
std::string remote_entry_name(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) last = text.substr(start, end - start);
    start = end + 1;
  }
  return last.empty() ? std::string("remote-file") : std::string(last);
}

// The operation lock is held to the end, so a removal, or the wipe of a clear, cannot come between
// recording the entry and scheduling its job.
Result<TransferEntry> insert_entry_and_fetch(std::shared_ptr<TransferStation> station, TransferEntry entry) {
  auto operations = station->lock_operations();
  const auto dir = station_paths::entry_dir(station_active_dir(*station), entry.id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(local_transfer_io_error("create cache directory", dir, ec));
  std::optional<std::string> refusal;
  {
    auto state = station->lock_state();
    if (state->shutting_down) {
      refusal = "EBUSY: Transfer station is shutting down";
    } else if (state->clearing) {
      refusal = "EBUSY: Transfer station is being cleared";
    } else if (auto quota = check_quota_locked(*state, std::string_view(), entry.size); !quota) {
      refusal = quota.error();
    } else {
      state->entries.push_back(entry);
      // An entry stays listed only if the index could be written. The state lock has been held
      // since push_back, so pop_back takes off exactly this entry.
      if (auto written = write_transfer_index(state->active_dir, state->entries); !written) {
        state->entries.pop_back();
        refusal = written.error();
      } else {
        broadcast_transfer_event(state->subscribers, event::EntryUpdated{entry});
      }
    }
  }
  if (refusal) {
    remove_tree(dir);
    return err(std::move(*refusal));
  }
  auto job = schedule_fetch_job(station, entry);
  if (job) return entry;
  {
    // The entry has been recorded and announced by now, so a scheduling failure marks it as an
    // error instead of removing it. The caller gets the error as well, and lists the path as
    // rejected.
    auto state = station->lock_state();
    if (TransferEntry* stored = state->find_entry(entry.id)) {
      stored->status = EntryStatus::error;
      stored->error = transfer_error_from_text(job.error());
      stored->updated_at = now_millis();
      (void)write_transfer_index(state->active_dir, state->entries);
      broadcast_transfer_event(state->subscribers, event::EntryUpdated{*stored});
    }
  }
  return err(job.error());
}

Result<AddEntriesResult> add_local_entries(std::shared_ptr<TransferStation> station,
                                           const std::vector<std::string>& paths, bool native) {
  if (paths.empty()) return err("EINVAL: No local paths were provided");
  AddEntriesResult result;
  for (const auto& path : paths) {
    auto source = native ? check_native_local_source(path) : check_virtual_local_source(path);
    if (!source) {
      result.rejected.push_back(rejected(path, source.error()));
      continue;
    }
    // This copy serves only for the name: "docs\a.txt" gives "a.txt", while source_path keeps the
    // backslash.
    std::string for_name = source->path;
    std::replace(for_name.begin(), for_name.end(), '\\', '/');
    auto entry = new_entry(remote_entry_name(for_name), source->size,
                           native ? SourceKind::local_native : SourceKind::local_virtual, source->path, std::nullopt);
    auto stored = insert_entry_and_fetch(station, std::move(entry));
    if (stored) {
      result.added.push_back(std::move(*stored));
    } else {
      result.rejected.push_back(rejected(path, stored.error()));
    }
  }
  return result;
}

asio::awaitable<Result<AddEntriesResult>> transfer_add_remote(std::shared_ptr<TransferStation> station,
                                                              std::string connection_id,
                                                              std::vector<std::string> paths) {
  if (paths.empty()) co_return err("EINVAL: No remote paths were provided");
  auto app = attached_app_state(*station);
  if (!app) co_return err(classify_remote_transfer_error(app.error()));
  auto session = co_await session::lookup_session((*app)->sessions, connection_id);
  if (!session) co_return err(classify_remote_transfer_error(session.error()));
  if (!session->sftp) co_return err(coded("sftp", "SFTP session is not available"));

  AddEntriesResult result;
  for (const auto& raw : paths) {
    // The checks and the entry use the trimmed path; rejections carry the raw one, so the caller
    // can match them with its input.
    const std::string path(trim_unicode(raw));
    if (path.empty() || path.find('\0') != std::string::npos) {
      result.rejected.push_back(rejected(raw, "EINVAL: Remote path must not be empty"));
      continue;
    }
    auto attrs = co_await lstat_transfer_path(*session->sftp, path);
    if (!attrs) {
      // The probe's own texts already say "SFTP stat failed for {}: {}" under their code.
      result.rejected.push_back(rejected(raw, attrs.error()));
      continue;
    }
    // An error above means the probe failed; an empty value here means nothing exists at the path.
    if (!*attrs) {
      result.rejected.push_back(rejected(raw, coded("ENOENT", path + ": no such file")));
      continue;
    }
    const auto& a = **attrs;
    // SFTP carries the file type in the permission bits, so the type checks apply only when the
    // server sent them. Without them the path is accepted as it is.
    if (a.permissions && a.is_symlink()) {
      result.rejected.push_back(rejected(raw, coded("EINVAL", path + " is a symbolic link; links are not supported")));
      continue;
    }
    if (a.permissions && a.is_directory()) {
      result.rejected.push_back(rejected(raw, coded("EINVAL", path + " is a directory; folders are not supported")));
      continue;
    }
    // A device or a FIFO would be copied until the disk is full, or never end.
    if (a.permissions && !a.is_regular()) {
      result.rejected.push_back(rejected(raw, coded("EINVAL", path + " is not a regular file; special files are not supported")));
      continue;
    }
    // A size the server did not report counts as 0 in the quota check.
    auto entry = new_entry(remote_entry_name(path), a.size.value_or(0), SourceKind::remote, path, connection_id);
    auto insert = [station, entry = std::move(entry)] { return insert_entry_and_fetch(station, entry); };
    // The insert takes locks and writes files, so it runs on the pool. Awaiting each one keeps the
    // added entries in the order of the paths.
    auto stored = co_await runtime().run_blocking(std::move(insert));
    if (stored) {
      result.added.push_back(std::move(*stored));
    } else {
      result.rejected.push_back(rejected(raw, stored.error()));
    }
  }
  co_return result;
}

}  // namespace otl::transfer
