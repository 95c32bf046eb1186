// Chunked uploads to a host: a temporary file beside the target, written one chunk at a time
// (each chunk opens, writes at the received offset and closes), moved onto the target at the end.
// A chunk answers once its OPEN is answered and its WRITEs and CLOSE are on their way, so the
// next chunk's decoding overlaps this one's writing; since the server answers in order, a
// refused write of one chunk is known to the next chunk's OPEN answer, and the finish waits for
// every answer before it moves anything into place.
#include <optional>

#include <asio/this_coro.hpp>

#include "otl/core/clock.hpp"
#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/records.hpp"
#include "otl/files/transfer.hpp"
#include "otl/session/registry.hpp"
#include "otl/session/task_set.hpp"
#include "otl/session/teardown.hpp"

namespace otl::files {

namespace {

constexpr std::string_view kUploadNotFound = "not_found: Upload session not found";
// A chunk's WRITE requests. The host can start on a chunk only once its first request is
// whole, and it has nothing else to do meanwhile (the chunk's OPEN was answered behind the
// last one): with 255 KiB requests that wait was a tenth of a chunk's time.
constexpr std::uint32_t kUploadWrite = 64u << 10;

std::string describe(const ssh::Error& e) { return sftp_error_description(e); }

std::string temp_failed(const std::string& temp, const ssh::Error& e) {
  return "SFTP upload temp file failed for " + temp + ": " + describe(e);
}

std::string write_failed(const std::string& description) { return "SFTP upload write failed: " + description; }

// Every answer of the chunks' writes; the first refusal, kept on the session.
asio::awaitable<void> drain_pieces(SftpUploadState& s) {
  if (!s.pieces) co_return;
  auto drained = co_await s.pieces->drain();
  if (!drained && !s.write_failure) s.write_failure = describe(drained.error());
  s.pieces.reset();
  s.pieces_sftp.reset();
}

// The session of that id when it was opened by the same connection.
asio::awaitable<std::shared_ptr<SftpUploadSession>> find_upload(app::AppState& state, const std::string& connection_id,
                                                                const std::string& upload_id, bool take) {
  auto registry = co_await state.sftp_uploads.lock_now_or_wait();
  auto it = registry->find(upload_id);
  if (it == registry->end() || !it->second || it->second->connection_id != connection_id) co_return nullptr;
  auto session = it->second;
  if (take) registry->erase(it);
  co_return session;
}

asio::awaitable<void> remove_quietly(Sftp sftp, std::string path) { (void)co_await sftp->remove(std::move(path)); }

// Takes the session's lock, so that a chunk in flight lets go of the file first.
asio::awaitable<void> remove_after_chunk(std::shared_ptr<SftpUploadSession> session, Sftp sftp,
                                         std::shared_ptr<std::atomic<bool>> removed) {
  auto held = co_await session->state.lock();
  auto done = co_await sftp->remove(session->temp_path);
  if (done) removed->store(true);
}

asio::awaitable<void> remove_abandoned(std::shared_ptr<SftpUploadSession> session, Sftp sftp) {
  auto held = co_await session->state.lock();
  (void)co_await sftp->remove(session->temp_path);
}

// Creates the temporary file exclusively, stepping over names that are taken.
asio::awaitable<Result<std::string>> create_remote_temp(Sftp sftp, const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::string id = "upload-" + std::to_string(next_process_counter());
    temp = temporary_path(path, id);
    auto handle = co_await sftp->open(temp, ssh::SFTP_WRITE | ssh::SFTP_CREAT | ssh::SFTP_EXCL);
    if (!handle) {
      // A version 3 server reports a taken name only as a failure: look whether it is one.
      auto there = co_await sftp->lstat(temp);
      if (there) continue;
      co_return err(temp_failed(temp, handle.error()));
    }
    auto closed = co_await sftp->close(*handle);
    if (!closed) co_return err(temp_failed(temp, closed.error()));
    co_return id;
  }
  co_return err("SFTP upload temp file failed for " + temp + ": every temporary name tried is taken");
}

}  // namespace

asio::awaitable<Result<UploadBeginResult>> sftp_upload_begin(std::shared_ptr<app::AppState> state,
                                                             std::string connection_id, std::string path,
                                                             std::uint64_t size, bool overwrite) {
  auto checked = check_remote_path(path);
  OTL_CO_TRY(checked);
  if (path.ends_with("/")) co_return err("EINVAL: Upload path must name a file");
  if (size > kTransferLimit) {
    co_return err(format_too_large_error(size, kTransferLimit, "upload exceeds the 512 MiB transfer limit"));
  }
  auto session = co_await session::lookup_session(state->sessions, connection_id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;

  auto target = co_await lstat_remote_path(sftp, path);
  OTL_CO_TRY(target);
  std::optional<std::uint32_t> previous;
  if (*target) {
    const auto& attrs = **target;
    if (sftp_attrs_are_dir(attrs)) co_return err("EEXIST: " + path + " is a directory");
    if (!overwrite) co_return err("EEXIST: " + path + " already exists");
    const bool link = attrs.permissions && (*attrs.permissions & kTypeMask) == kTypeSymlink;
    if (!link) previous = attrs.permissions;
  }

  std::string temp;
  auto id = co_await create_remote_temp(sftp, path, temp);
  OTL_CO_TRY(id);

  auto upload = std::make_shared<SftpUploadSession>();
  upload->connection_id = connection_id;
  upload->temp_path = temp;
  {
    auto s = co_await upload->state.lock();
    s->target = path;
    s->previous_permissions = previous;
    s->declared = size;
    s->overwrite = overwrite;
  }
  {
    auto registry = co_await state->sftp_uploads.lock();
    (*registry)[*id] = upload;
  }
  co_return UploadBeginResult{*id};
}

asio::awaitable<Result<UploadChunkResult>> sftp_upload_chunk(std::shared_ptr<app::AppState> state,
                                                             std::string connection_id, std::string upload_id,
                                                             std::string base64) {
  if (base64.size() > kChunkBase64Limit) {
    co_return err(format_too_large_error(base64.size(), kChunkBase64Limit, "upload chunk exceeds the 1 MiB base64 limit"));
  }
  auto bytes = base64_decode_strict(base64);
  if (!bytes) co_return err("Invalid base64 payload: " + bytes.error());
  std::string().swap(base64);
  auto writing = sftp_upload_chunk_bytes(std::move(state), std::move(connection_id), std::move(upload_id),
                                         std::move(*bytes));
  co_return co_await std::move(writing);
}

asio::awaitable<Result<UploadChunkResult>> sftp_upload_chunk_bytes(std::shared_ptr<app::AppState> state,
                                                                   std::string connection_id, std::string upload_id,
                                                                   std::string raw) {
  if (raw.size() > kChunkLimit) {
    co_return err(format_too_large_error(raw.size(), kChunkLimit, "upload chunk exceeds the 1 MiB limit"));
  }
  std::optional<std::string> bytes(std::move(raw));
  auto upload = co_await find_upload(*state, connection_id, upload_id, false);
  if (!upload) co_return err(std::string(kUploadNotFound));
  auto session = co_await session::lookup_session(state->sessions, connection_id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;

  auto s = co_await upload->state.lock_now_or_wait();
  if (upload->aborted.load(std::memory_order_acquire)) co_return err(std::string(kUploadNotFound));
  const std::uint64_t total = s->received + bytes->size();
  if (total > s->declared) {
    co_return err(format_too_large_error(total, s->declared, "upload chunk exceeds the declared size"));
  }
  if (s->write_failure) co_return err(write_failed(*s->write_failure));
  if (s->pieces && s->pieces_sftp != sftp) {
    // Another SFTP session than the earlier chunks': their answers first.
    auto drained = co_await s->pieces->drain();
    if (!drained) s->write_failure = describe(drained.error());
    s->pieces.reset();
    if (s->write_failure) co_return err(write_failed(*s->write_failure));
  }
  if (!s->pieces) {
    s->pieces = sftp->open_piece_writer(ssh::SftpPipeline{.chunk = kUploadWrite});
    s->pieces_sftp = sftp;
  }
  auto started = co_await s->pieces->put(upload->temp_path, ssh::SFTP_WRITE, s->received, std::move(*bytes));
  if (!started) co_return err(temp_failed(upload->temp_path, started.error()));
  if (started->open_error) co_return err(temp_failed(upload->temp_path, *started->open_error));
  if (started->write_error) {
    s->write_failure = describe(*started->write_error);
    co_return err(write_failed(*s->write_failure));
  }
  if (upload->aborted.load(std::memory_order_acquire)) co_return err(std::string(kUploadNotFound));
  s->received = total;
  co_return UploadChunkResult{total};
}

asio::awaitable<Result<FileStat>> sftp_upload_finish(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                     std::string upload_id) {
  auto session = co_await session::lookup_session(state->sessions, connection_id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;
  auto upload = co_await find_upload(*state, connection_id, upload_id, true);
  if (!upload) co_return err(std::string(kUploadNotFound));

  auto s = co_await upload->state.lock();
  const std::string& temp = upload->temp_path;
  const std::string target = s->target;
  co_await drain_pieces(*s);
  if (s->write_failure) {
    co_await remove_quietly(sftp, temp);
    co_return err(write_failed(*s->write_failure));
  }
  if (s->received != s->declared) {
    co_await remove_quietly(sftp, temp);
    co_return err("validation: Upload received " + std::to_string(s->received) + " of " + std::to_string(s->declared) +
                  " bytes");
  }
  auto existing = co_await lstat_remote_path(sftp, target);
  OTL_CO_TRY(existing);
  if (*existing) {
    if (sftp_attrs_are_dir(**existing)) {
      co_await remove_quietly(sftp, temp);
      co_return err("EEXIST: " + target + " is a directory");
    }
    if (!s->overwrite) {
      co_await remove_quietly(sftp, temp);
      co_return err("EEXIST: " + target + " already exists");
    }
    if (s->previous_permissions) {
      ssh::SftpAttributes perms;
      perms.permissions = *s->previous_permissions & 07777;
      (void)co_await sftp->setstat(temp, perms);
    }
    // A link goes itself; what it pointed at stays as it was.
    auto removed = co_await sftp->remove(target);
    if (!removed) co_return err("SFTP could not replace " + target + ": " + describe(removed.error()));
  }
  // A version 3 RENAME refuses an existing target, so a file that appeared since is kept.
  auto renamed = co_await sftp->rename(temp, target);
  if (!renamed) {
    co_await remove_quietly(sftp, temp);
    co_return err("SFTP upload rename failed: " + describe(renamed.error()));
  }
  auto after = co_await sftp->stat(target);
  if (!after) co_return err("SFTP upload succeeded but stat failed: " + describe(after.error()));
  co_return file_stat_from_sftp_attrs(target, *after);
}

asio::awaitable<UploadAbortResult> sftp_upload_abort(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                     std::string upload_id) {
  auto upload = co_await find_upload(*state, connection_id, upload_id, true);
  if (!upload) co_return UploadAbortResult{false};
  auto session = co_await session::lookup_session(state->sessions, connection_id);
  if (!session) co_return UploadAbortResult{false};
  upload->aborted.store(true, std::memory_order_release);
  auto removed = std::make_shared<std::atomic<bool>>(false);
  (void)co_await session::run_bounded(remove_after_chunk(upload, session->sftp, removed), session::kUploadPartRemovalBound);
  co_return UploadAbortResult{removed->load()};
}

asio::awaitable<std::vector<session::AbandonedUploadRemoval>> unhook_sftp_uploads(std::shared_ptr<app::AppState> state,
                                                                                  std::string connection_id) {
  std::vector<std::shared_ptr<SftpUploadSession>> taken;
  {
    auto registry = co_await state->sftp_uploads.lock();
    for (auto it = registry->begin(); it != registry->end();) {
      if (it->second && it->second->connection_id == connection_id) {
        taken.push_back(std::move(it->second));
        it = registry->erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<session::AbandonedUploadRemoval> removals;
  for (auto& upload : taken) {
    upload->aborted.store(true, std::memory_order_release);
    removals.push_back([upload](std::shared_ptr<ssh::SftpSession> sftp) { return remove_abandoned(upload, std::move(sftp)); });
  }
  co_return removals;
}

}  // namespace otl::files
