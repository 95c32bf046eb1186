// Chunked uploads to the local disk: the remote flow's steps on a local temporary file, with
// plain locks; every body runs on the blocking pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "local_temp.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/local.hpp"
#include "otl/files/records.hpp"
#include "otl/files/transfer.hpp"

namespace otl::files {

namespace {

constexpr std::string_view kLocalUploadNotFound = "ENOENT: Local upload session not found";

// Looks the id up under the registry lock and returns a shared pointer, so the session stays alive
// and usable after that lock is released. With take the entry is erased in the same step, so of
// two calls racing to finish or abort one upload, just one gets the session. A null result comes
// with failure filled in.
std::shared_ptr<LocalUploadSessionState> find_local(app::AppState& state, const std::string& id, bool take,
                                                    std::string& failure) {
  auto registry = state.local_uploads.lock();
  if (!registry) {
    failure = "localfs: " + registry.error();
    return nullptr;
  }
  auto it = (*registry)->find(id);
  if (it == (*registry)->end()) {
    failure = kLocalUploadNotFound;
    return nullptr;
  }
  // An entry of another session type casts to null and is reported as not found, like an unknown
  // id.
  auto session = std::dynamic_pointer_cast<LocalUploadSessionState>(it->second);
  if (take) (*registry)->erase(it);
  if (!session) failure = kLocalUploadNotFound;
  return session;
}

// The acquire load pairs with the release store in local_fs_upload_abort.
bool aborted(const LocalUploadSessionState& s) { return s.closed.load(std::memory_order_acquire); }

}  // namespace

// Checks the request, creates an empty temporary file to reserve its name, and registers the
// session last, so an id is handed out once its file exists.
Result<UploadBeginResult> local_fs_upload_begin(app::AppState& state, const std::string& path, std::uint64_t size,
                                                bool overwrite) {
  if (path.ends_with("/")) return err("EINVAL: Upload path must name a file");
  if (size > kTransferLimit) {
    return err(local_too_large_error(size, kTransferLimit, "upload exceeds the 512 MiB transfer limit"));
  }
  auto target = guard_local_mutation(path);
  if (!target) return target.take_err();

  LocalUploadState st;
  st.declared = size;
  st.overwrite = overwrite;
  struct ::stat meta {};
  // lstat looks at a link itself, not at what it points to, so even a dangling link counts as an
  // existing target.
  if (::lstat(target->c_str(), &meta) == 0) {
    if (S_ISDIR(meta.st_mode)) return err("EEXIST: " + *target + " is a directory");
    if (!overwrite) return err("EEXIST: " + *target + " already exists");
    // Drops the file type and keeps the mode bits: 0100644 becomes 0644. A link's own mode says
    // nothing useful about the new file, so it is not restored.
    st.permission_bits = meta.st_mode & 07777;
    st.restore_permissions = !S_ISLNK(meta.st_mode);
  }

  std::string id;
  std::string temp;
  // Starting at -EEXIST lets the loop run its first try. Each taken name draws a fresh id, while
  // any other error ends the loop at once and is reported below.
  int fd = -EEXIST;
  for (int attempt = 0; attempt < kTempNameTries && fd == -EEXIST; ++attempt) {
    id = "local-upload-" + std::to_string(LocalFileIdCounter::next());
    temp = temporary_path(*target, id);
    fd = detail::create_exclusive(temp);
  }
  if (fd < 0) return err(local_io_error("create upload temp", temp, -fd));
  ::close(fd);

  auto session = std::make_shared<LocalUploadSessionState>();
  session->temp_path = temp;
  session->target = *target;
  session->state = st;
  auto registry = state.local_uploads.lock();
  // Without a registry entry no later call could reach the temporary file, so it is removed here.
  if (!registry) {
    ::unlink(temp.c_str());
    return err("localfs: " + registry.error());
  }
  (**registry)[id] = session;
  return UploadBeginResult{id};
}

void UploadChunk::prepare() {
  std::lock_guard lock(m_);
  decode_locked();
}

// Moves the payload out, so call it once. The flag tells whether the string holds decoded bytes or
// still the base64 text.
std::pair<std::string, bool> UploadChunk::take() {
  std::lock_guard lock(m_);
  decode_locked();
  return {std::move(data_), raw_};
}

// Needs m_ held. Decoding is tried once; text that is too long or invalid stays as it came with
// raw_ false, and local_fs_upload_chunk has an error for both cases.
void UploadChunk::decode_locked() {
  if (raw_ || tried_) return;
  tried_ = true;
  if (data_.size() > kChunkBase64Limit) return;
  auto bytes = base64_decode_strict(data_);
  if (!bytes) return;
  data_ = std::move(*bytes);
  raw_ = true;
}

Result<UploadChunkResult> local_fs_upload_chunk(app::AppState& state, const std::string& upload_id,
                                                const std::string& base64) {
  if (base64.size() > kChunkBase64Limit) {
    return err(local_too_large_error(base64.size(), kChunkBase64Limit, "upload chunk exceeds the 1 MiB base64 limit"));
  }
  auto bytes = base64_decode_strict(base64);
  if (!bytes) return err("EINVAL: Invalid base64 payload: " + bytes.error());
  return local_fs_upload_chunk_bytes(state, upload_id, *bytes);
}

Result<UploadChunkResult> local_fs_upload_chunk_bytes(app::AppState& state, const std::string& upload_id,
                                                      std::string_view bytes_in) {
  if (bytes_in.size() > kChunkLimit) {
    return err(local_too_large_error(bytes_in.size(), kChunkLimit, "upload chunk exceeds the 1 MiB limit"));
  }
  const std::string_view* bytes = &bytes_in;
  std::string failure;
  auto session = find_local(state, upload_id, false, failure);
  if (!session) return err(failure);

  // Held through the write, so chunks of one upload run one at a time and each starts at the
  // offset the last one left.
  std::lock_guard held(session->lock);
  if (aborted(*session)) return err(std::string(kLocalUploadNotFound));
  auto& st = session->state;
  // With 10 bytes declared and 6 received, a chunk of 5 makes 11 and is refused, while one of 4
  // makes 10 and is written at offset 6. Both terms are bounded by the limits, so the sum cannot
  // wrap.
  const std::uint64_t total = st.received + bytes->size();
  if (total > st.declared) return err(local_too_large_error(total, st.declared, "upload chunk exceeds the declared size"));

  const std::string temp = session->temp_path.string();
  // An abort that lands meanwhile deletes the file under us: whatever failed then, the
  // answer is that the session is gone.
  auto fail = [&](std::string text) -> Result<UploadChunkResult> {
    if (aborted(*session)) return err(std::string(kLocalUploadNotFound));
    return err(std::move(text));
  };
  // Never through a link that took the temporary name's place since begin, and never
  // creating: a file the aborting side deleted is not brought back by a late write.
  detail::Fd fd(::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return fail(local_io_error("open upload temp", temp, errno));
  // Every chunk opens the file anew at offset 0, hence the seek.
  if (::lseek(fd.fd, static_cast<off_t>(st.received), SEEK_SET) < 0) {
    return fail(local_io_error("seek upload temp", temp, errno));
  }
  if (int e = write_all(fd.fd, *bytes)) return fail(local_io_error("write upload temp", temp, e));
  // Closed explicitly because close can still report a failed write.
  if (int e = fd.close()) return fail(local_io_error("write upload temp", temp, e));
  // The aborting side has deleted the name; the bytes of a write in flight went to the
  // unlinked file and are gone with it, so there is nothing left here to delete.
  if (aborted(*session)) return err(std::string(kLocalUploadNotFound));
  // Advances only after a complete write, so a failed chunk can be sent again and overwrites the
  // same range.
  st.received = total;
  return UploadChunkResult{total};
}

// Takes the session out of the registry first, so the id is spent whatever the outcome. The
// session lock then waits for a chunk still being written.
Result<FileStat> local_fs_upload_finish(app::AppState& state, const std::string& upload_id) {
  std::string failure;
  auto session = find_local(state, upload_id, true, failure);
  if (!session) return err(failure);

  std::lock_guard held(session->lock);
  const auto& st = session->state;
  const std::string temp = session->temp_path.string();
  const std::string& target = session->target;
  auto drop_temp = [&temp] { ::unlink(temp.c_str()); };
  if (st.received != st.declared) {
    drop_temp();
    return err("validation: Upload received " + std::to_string(st.received) + " of " + std::to_string(st.declared) +
               " bytes");
  }
  struct ::stat meta {};
  // The target is looked at again because it may have changed since begin.
  const bool exists = ::lstat(target.c_str(), &meta) == 0;
  if (exists) {
    if (S_ISDIR(meta.st_mode)) {
      drop_temp();
      return err("EEXIST: " + target + " is a directory");
    }
    if (!st.overwrite) {
      drop_temp();
      return err("EEXIST: " + target + " already exists");
    }
    if (st.restore_permissions) {
      detail::Fd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      // Set before the move, so the file appears under its final name with the old mode; a failure
      // here does not stop the upload.
      if (fd.fd >= 0) (void)::fchmod(fd.fd, static_cast<mode_t>(st.permission_bits));
    }
    // A link goes itself; its destination is untouched.
    if (::unlink(target.c_str()) != 0) return err(local_io_error("replace", target, errno));
  }
  // Without overwrite a file that appeared at the target since the check is kept.
  int moved = 0;
  if (st.overwrite) {
    moved = ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  } else {
    moved = detail::rename_noreplace(temp, target);
  }
  if (moved != 0) {
    drop_temp();
    if (moved == EEXIST && !st.overwrite) return err("EEXIST: " + target + " already exists");
    return err(local_io_error("finish upload", target, moved));
  }
  struct ::stat after {};
  // An error from here on comes after the move: the uploaded file is already in place.
  if (::stat(target.c_str(), &after) != 0) return err(local_io_error("stat", target, errno));
  return file_stat_from_metadata(target, after);
}

// Does not take the session lock, so it need not wait for a chunk being written. The result is
// true only if the temporary file was actually deleted.
UploadAbortResult local_fs_upload_abort(app::AppState& state, const std::string& upload_id) {
  std::string failure;
  auto session = find_local(state, upload_id, true, failure);
  if (!session) return UploadAbortResult{false};
  // Must come before the unlink: a chunk that then fails to open the file finds the flag set and
  // answers that the session is gone.
  session->closed.store(true, std::memory_order_release);
  return UploadAbortResult{::unlink(session->temp_path.c_str()) == 0};
}

}  // namespace otl::files
