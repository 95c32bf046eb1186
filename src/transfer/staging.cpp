/*
 * Builds a cache entry from a file that arrives as base64 chunks. Beginning an upload reserves its
 * declared size in the state and creates an empty file; each chunk is appended and advances the
 * received count; finishing requires that count to equal the declared size, then moves the file
 * into the cache and records the entry. Aborting drops the reservation and the upload's directory.
 * The four public functions hold the operations lock throughout, and take the state lock after it,
 * never before. Chunk writes and the move into the cache run with the state unlocked, so values
 * are copied out first and the record is looked up again afterwards.
 */
#include "otl/transfer/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/transfer/engine.hpp"
#include "otl/transfer/paths.hpp"

namespace otl::transfer {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Stops at the maximum instead of wrapping: with b = 5 and a = kMax - 2, a exceeds kMax - 5, so
// the result is kMax. A wrapped sum would be small and would slip under a quota.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Shutting down wins over clearing, as everywhere in the station.
std::optional<std::string> busy(const StationState& state) {
  if (state.shutting_down) return std::string("EBUSY: Transfer station is shutting down");
  if (state.clearing) return std::string("EBUSY: Transfer station is being cleared");
  return std::nullopt;
}

const char* const kNotFound = "ENOENT: Staging upload not found";

// The quota test of a finish: this upload's own reservation is what becomes the entry, so it is
// left out of the staging sum.
Result<void> check_finish_quota(const StationState& state, const std::string& staging_id, std::uint64_t size) {
  std::uint64_t used = 0;
  for (const auto& e : state.entries) used = saturating_add(used, e.size);
  std::uint64_t staging = 0;
  for (const auto& [id, upload] : state.staging) {
    if (id != staging_id) staging = saturating_add(staging, upload.size);
  }
  const std::uint64_t quota = state.settings.quota_bytes;
  // Reaching the quota exactly is allowed. With a quota of 100, entries of 60 and other uploads of
  // 30, a size of 10 gives 100 and passes, while 11 gives 101 and is refused.
  if (quota < saturating_add(saturating_add(size, used), staging)) {
    return err(transfer_quota_error(size, used, staging, quota));
  }
  return ok();
}

// Turns the errno value from the core writer, where zero means success, into a transfer error that
// names the path.
Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (const int e = otl::write_all(fd, bytes)) return err(local_transfer_io_error("write staging file", path, e));
  return ok();
}

// For cleanup where a leftover file must not replace the result or error already being returned.
void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

}  // namespace

Result<StagingBegun> begin_staging_upload(TransferStation& station, std::string_view name, std::uint64_t size) {
  // A size equal to the limit is accepted. The test comes before any lock because it needs no
  // state.
  if (size > kStagedUploadMaxBytes) {
    return err(coded("ETOOLARGE", "size=" + std::to_string(size) + " maxBytes=" + std::to_string(kStagedUploadMaxBytes) +
                                      " (staged upload limit)"));
  }
  // The cleaned name is stored and later becomes the cache file's name, so the caller's raw name
  // never forms a path here.
  std::string safe = sanitize_cache_file_name(name);
  auto operations = station.lock_operations();
  // Held from the quota test until the upload is recorded, so another reservation cannot use the
  // same free space in between.
  auto state = station.lock_state();
  if (auto refusal = busy(*state)) return err(std::move(*refusal));
  OTL_TRY(check_quota_locked(*state, std::string_view(), size));

  std::string id = new_transfer_id("stage");
  // Each upload has a directory of its own, which lets an abort remove the whole directory without
  // touching other uploads.
  const fs::path dir = station_paths::staging_path(state->active_dir) / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(local_transfer_io_error("create staging directory", dir, ec));
  const fs::path file = dir / (std::string(kStageFilePrefix) + id);
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The descriptor
  // is closed at once because every chunk opens the file again by path.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(local_transfer_io_error("create staging file", file, errno));
  ::close(fd);

  // Recorded only once the file exists, so a failed creation leaves no reservation behind. A
  // declared size of 0 can be finished without any chunk, since received starts at 0.
  state->staging[id] = StagingUpload{id, safe, file, size, 0};
  return StagingBegun{std::move(id), std::move(safe), size};
}

Result<std::uint64_t> write_staging_chunk(TransferStation& station, const std::string& staging_id,
                                          std::string_view base64) {
  const std::string limit = std::to_string(kStagingChunkMaxBytes);
  // The text length is tested before decoding so that oversized input costs no decoding work; the
  // decoded length has its own limit below.
  if (base64.size() > kStagingChunkMaxText) return err(coded("ETOOLARGE", "base64 chunk exceeds " + limit + " bytes"));
  auto decoded = base64_decode_strict(base64);
  if (!decoded) return err(coded("EINVAL", "Invalid base64 chunk: " + decoded.error()));
  const std::string& bytes = *decoded;
  if (bytes.size() > kStagingChunkMaxBytes) return err(coded("ETOOLARGE", "decoded chunk exceeds " + limit + " bytes"));

  auto operations = station.lock_operations();
  fs::path path;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  {
    auto state = station.lock_state();
    if (auto refusal = busy(*state)) return err(std::move(*refusal));
    auto it = state->staging.find(staging_id);
    if (it == state->staging.end()) return err(kNotFound);
    path = it->second.path;
    size = it->second.size;
    received = it->second.received;
  }
  // With a size of 10 and 8 received, a chunk of 2 brings the total to 10 and is accepted; a chunk
  // of 3 would make 11 and is refused before anything is written.
  if (saturating_add(received, bytes.size()) > size) return err("EINVAL: Staging upload received too many bytes");

  // Appends to the file begin made; a file that is gone is not made again.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(local_transfer_io_error("open staging file", path, errno));
  auto written = write_all(fd, bytes, path);
  if (!written) {
    ::close(fd);
    return err(written.error());
  }
  std::uint64_t total = 0;
  std::optional<std::string> refusal;
  {
    // The count moves only after the bytes are written. The record is searched for again because
    // the earlier iterator is not valid to keep once the lock is released.
    auto state = station.lock_state();
    auto it = state->staging.find(staging_id);
    if (it == state->staging.end()) {
      refusal = kNotFound;
    } else if (it->second.received != received) {
      refusal = "EBUSY: Staging upload changed during write";
    } else {
      it->second.received = saturating_add(received, bytes.size());
      total = it->second.received;
    }
  }
  ::close(fd);
  if (refusal) return err(std::move(*refusal));
  return total;
}

Result<TransferEntry> finish_staging_upload(TransferStation& station, const std::string& staging_id) {
  auto operations = station.lock_operations();
  StagingUpload upload;
  fs::path active_dir;
  {
    auto state = station.lock_state();
    if (auto refusal = busy(*state)) return err(std::move(*refusal));
    auto it = state->staging.find(staging_id);
    if (it == state->staging.end()) return err(kNotFound);
    upload = it->second;
    active_dir = state->active_dir;
  }
  if (upload.received != upload.size) {
    return err(coded("validation", "Staging upload received " + std::to_string(upload.received) + " of " +
                                       std::to_string(upload.size) + " bytes"));
  }
  {
    auto state = station.lock_state();
    // The quota may have been lowered through the settings since the upload began, so the
    // reservation alone does not settle it.
    OTL_TRY(check_finish_quota(*state, staging_id, upload.size));
  }

  const auto now = now_millis();
  TransferEntry entry;
  entry.id = new_transfer_id("entry");
  entry.name = upload.name;
  entry.size = upload.size;
  entry.source_kind = SourceKind::local_staged;
  entry.source_path = upload.name;
  entry.status = EntryStatus::ready;
  entry.cache_file = upload.name;
  entry.created_at = now;
  entry.updated_at = now;

  const fs::path object_dir = station_paths::entry_dir(active_dir, entry.id);
  std::error_code ec;
  fs::create_directories(object_dir, ec);
  if (ec) return err(local_transfer_io_error("create cache directory", object_dir, ec));
  const fs::path cached = station_paths::cached_copy(active_dir, entry.id, entry.cache_file);
  std::error_code renamed;
  // A rename avoids copying the data but cannot cross file systems; the copy below covers that
  // case. With copy_options::none an existing target is an error and is not overwritten.
  fs::rename(upload.path, cached, renamed);
  if (renamed) {
    std::error_code copied;
    fs::copy_file(upload.path, cached, fs::copy_options::none, copied);
    if (copied) {
      remove_quietly(cached);  // a copy that broke off half-way
      // A permission error from the copy is the one reported; for other copy failures the rename's
      // error is returned.
      const bool denied = copied == std::errc::permission_denied || copied == std::errc::operation_not_permitted;
      return err(local_transfer_io_error("move staged file", cached, denied ? copied : renamed));
    }
    remove_quietly(upload.path);
  }

  std::optional<std::string> failure;
  {
    auto state = station.lock_state();
    // The entry is added and the reservation erased in one hold of the lock, so no quota test sees
    // the size counted twice or missing.
    state->entries.push_back(entry);
    state->staging.erase(staging_id);
    remove_quietly(upload.path);
    std::error_code ignored;
    // Not recursive: the directory goes only if it is empty.
    fs::remove(upload.path.parent_path(), ignored);
    if (auto written = write_transfer_index(state->active_dir, state->entries); !written) {
      // The lock has been held since the push, so the last element is still this entry.
      state->entries.pop_back();
      failure = written.error();
    } else {
      broadcast_transfer_event(state->subscribers, event::EntryUpdated{entry});
    }
  }
  if (failure) {
    // Done after the state lock is released, so that deleting files does not hold up other users
    // of the state.
    remove_tree_quietly(object_dir);
    return err(std::move(*failure));
  }
  return entry;
}

// True means the record was found and its directory was removed or already gone. An unknown id, a
// station being cleared or a failed removal gives false. The record is erased before the files, so
// the reserved quota is freed even when removal fails.
bool abort_staging_upload(TransferStation& station, const std::string& staging_id) {
  auto operations = station.lock_operations();
  std::optional<StagingUpload> upload;
  {
    auto state = station.lock_state();
    if (state->clearing) return false;
    auto it = state->staging.find(staging_id);
    if (it == state->staging.end()) return false;
    upload = std::move(it->second);
    state->staging.erase(it);
  }
  std::error_code ec;
  fs::remove_all(upload->path.parent_path(), ec);
  return !ec;
}

}  // namespace otl::transfer
