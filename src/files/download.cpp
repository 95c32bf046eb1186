// Downloads into the download directory: a remote file over SFTP, or a local file copied,
// written to a temporary file there and moved onto a free name at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "local_temp.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/local.hpp"
#include "otl/files/records.hpp"
#include "otl/files/transfer.hpp"

namespace otl::files {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// Requests the reader keeps ahead of the copy: the 64 KiB pieces are written while the next
// ones are on their way, and memory stays at this many pieces.
constexpr std::uint32_t kDownloadWindow = 32;
// The most bytes written to the download file in one hop to the blocking pool.
constexpr std::size_t kDownloadRun = 1u << 20;
// A run is handed over once this much has arrived (or the file ends): a hop for every piece
// cost the threads a wake each, and the next reads went out only as the pieces were taken.
constexpr std::size_t kDownloadRunLeast = 512u << 10;

std::string sys_text(int e) { return std::strerror(e); }

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// The target's parent, compared piece by piece, must be the download directory itself.
Result<std::string> download_target(const std::string& dir, const std::string& name) {
  const fs::path target = fs::path(dir) / name;
  fs::path parent;
  for (const auto& piece : target.parent_path()) {
    if (!piece.empty()) parent /= piece;
  }
  fs::path base;
  for (const auto& piece : fs::path(dir)) {
    if (!piece.empty()) base /= piece;
  }
  if (parent != base) return err("EINVAL: Download path escapes the download directory");
  return target.string();
}

// The replacement steps both downloads take once the temporary file is complete: with
// overwrite the old target goes first, without it the move refuses a name that was taken
// meanwhile.
struct MoveTexts {
  std::function<std::string(int)> inspect;   // a failed stat of the target
  std::function<std::string(int)> replace;   // a failed removal of the old target
  std::function<std::string(int)> rename;    // a failed move into place
};

Result<void> move_into_place(const std::string& temp, const std::string& target, bool overwrite,
                             const MoveTexts& texts) {
  struct ::stat meta {};
  if (overwrite) {
    if (::lstat(target.c_str(), &meta) == 0) {
      if (S_ISDIR(meta.st_mode)) return err("EEXIST: " + target + " is a directory");
      if (::unlink(target.c_str()) != 0) return err(texts.replace(errno));
    } else if (errno != ENOENT) {
      return err(texts.inspect(errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return err(texts.rename(errno));
  } else {
    if (::lstat(target.c_str(), &meta) == 0) return err("EEXIST: " + target + " already exists");
    if (int e = detail::rename_noreplace(temp, target)) {
      if (e == EEXIST) return err("EEXIST: " + target + " already exists");
      return err(texts.rename(e));
    }
  }
  detail::sync_parent_dir(target);
  return ok();
}

// ---- the remote download's blocking steps ----

Result<void> check_local_target(const std::string& target, bool overwrite) {
  struct ::stat meta {};
  if (::lstat(target.c_str(), &meta) != 0) {
    if (errno == ENOENT) return ok();
    return err("Could not inspect download target " + target + ": " + sys_text(errno));
  }
  if (S_ISDIR(meta.st_mode)) return err("EEXIST: " + target + " is a directory");
  if (!overwrite) return err("EEXIST: " + target + " already exists");
  return ok();
}

}  // namespace

DownloadDirInfo resolve_download_dir() {
  if (auto v = env_value("OTL_DOWNLOAD_DIR"); v && !v->empty()) return {*v, "env"};
  auto home = env_value("USERPROFILE");
  if (!home) home = env_value("HOME");
  if (home && !home->empty()) return {join(*home, "Downloads"), "home"};
  auto tmp = env_value("TMPDIR");
  if (!tmp || tmp->empty()) tmp = "/tmp";
  return {join(*tmp, "otl-downloads"), "temp"};
}

Result<DownloadDirInfo> ensure_download_dir() {
  auto info = resolve_download_dir();
  std::error_code ec;
  fs::create_directories(info.dir, ec);
  if (ec) {
    std::error_code is_dir_ec;
    if (!fs::is_directory(info.dir, is_dir_ec)) {
      return err("Could not create download directory " + utf8_lossy(info.dir) + ": " + ec.message());
    }
  }
  return info;
}

Result<void> validate_download_file_name(std::string_view name) {
  auto refuse = [](std::string_view reason) { return err("validation: Invalid download file name: " + std::string(reason)); };
  if (name.empty()) return refuse("the name must not be empty");
  if (name == "." || name == "..") return refuse("the name must not be a directory");
  if (name.size() > 255) return refuse("the name is too long");
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // U+0080 to U+009F arrive as C2 80 .. C2 9F.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return refuse("the name must not contain control characters");
    if (c == '/' || c == '\\') return refuse("the name must not contain a separator");
  }
  return ok();
}

bool same_local_path(const std::string& a, const std::string& b) {
  char ra[PATH_MAX];
  char rb[PATH_MAX];
  if (!::realpath(a.c_str(), ra) || !::realpath(b.c_str(), rb)) return false;
  return std::strcmp(ra, rb) == 0;
}

Result<std::string> unique_download_name(const std::string& dir, const std::string& file_name,
                                         const std::string& source) {
  std::string stem = file_name;
  std::string suffix;
  auto dot = file_name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = file_name.substr(0, dot);
    suffix = file_name.substr(dot);
  }
  for (int i = 1; i <= 999; ++i) {
    std::string name = stem + " (" + std::to_string(i) + ")" + suffix;
    const std::string candidate = join(dir, name);
    struct ::stat meta {};
    if (::stat(candidate.c_str(), &meta) != 0 && !same_local_path(candidate, source)) return name;
  }
  return err("EINVAL: Could not choose a unique download name");
}

// ---- sftp_download ----

namespace {

// Flushes what a download has written so far now and then, on a pool thread the copy does
// not wait for. The device's flush of a large new file otherwise all came in the final fsync
// (about 0.2 s of a 512 MiB download here, with its data already written back); the final
// fsync still answers for every byte. Each flush works on a duplicate of the descriptor, so
// one still running when the download ends or fails touches nothing else.
class BackgroundFlush {
 public:
  static constexpr std::uint64_t kEvery = 64u << 20;

  explicit BackgroundFlush(int fd) : fd_(fd) {}

  // After the file holds `total` bytes: starts a flush once kEvery more were written since the
  // last one began, unless that one is still running.
  void written(std::uint64_t total) {
    if (total - flushed_ < kEvery || busy_->exchange(true)) return;
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      busy_->store(false);
      return;
    }
    flushed_ = total;
    asio::post(runtime().blocking_pool(), [copy, busy = busy_] {
      (void)::fdatasync(copy);
      ::close(copy);
      busy->store(false);
    });
  }

 private:
  int fd_;
  std::uint64_t flushed_ = 0;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> unregister_part(std::shared_ptr<app::AppState> state, std::string id, std::string temp) {
  auto registry = co_await state->download_parts.lock();
  auto it = registry->find(id);
  if (it == registry->end()) co_return;
  auto& list = it->second;
  for (auto p = list.begin(); p != list.end(); ++p) {
    if (*p == temp) {
      list.erase(p);
      break;
    }
  }
  if (list.empty()) registry->erase(it);
}

asio::awaitable<void> register_part(std::shared_ptr<app::AppState> state, std::string id, std::string temp) {
  auto registry = co_await state->download_parts.lock();
  (*registry)[id].push_back(temp);
}

// Everything after the temporary path is registered; the caller removes it again.
asio::awaitable<Result<std::uint64_t>> copy_remote(Sftp sftp, std::string remote_path, std::shared_ptr<int> fd,
                                                   std::string temp, std::string target, bool overwrite) {
  auto handle = co_await sftp->open(remote_path, ssh::SFTP_READ);
  if (!handle) co_return err(sftp_status_error("open", remote_path, handle.error()));

  std::uint64_t total = 0;
  std::uint64_t written = 0;  // the bytes handed to the file before this run
  BackgroundFlush flush(*fd);
  std::optional<std::string> failure;
  {
    // As many pieces again may wait for the writer, so the reads in flight stay at the window.
    ssh::SftpPipeline pipeline{static_cast<std::uint32_t>(kDownloadBuffer), kDownloadWindow, kDownloadWindow};
    // One byte past the limit is enough to tell that the file grew beyond it.
    auto reader = sftp->open_reader(*handle, 0, kTransferLimit + 1, pipeline);
    // The pieces that arrived while the last run was written go to the disk in one hop, and
    // that write runs while the next run arrives.
    auto run = co_await reader->next_run(kDownloadRun, kDownloadRunLeast);
    while (!failure) {
      if (!run) {
        failure = "SFTP download read failed for " + remote_path + ": " + sftp_error_description(run.error());
        break;
      }
      if (!*run) break;
      std::vector<std::string> pieces = std::move(**run);
      for (const auto& piece : pieces) {
        total += piece.size();
        if (total > kTransferLimit) break;
      }
      if (total > kTransferLimit) {
        failure = format_too_large_error(total, kTransferLimit, "remote file grew past the 512 MiB download limit");
        break;
      }
      // Each run's write-back to the disk is started once it is written (a request, not a
      // wait): left to the final fsync, the whole file's write-back came after the copy, about
      // a fifth of a download's time. The fsync still answers for every byte.
      auto write_run = [fd, pieces = std::move(pieces), at = written]() -> int {
        std::uint64_t n = 0;
        for (const auto& piece : pieces) {
          if (int e = write_all(*fd, piece)) return e;
          n += piece.size();
        }
        (void)::sync_file_range(*fd, static_cast<off64_t>(at), static_cast<off64_t>(n), SYNC_FILE_RANGE_WRITE);
        return 0;
      };
      written = total;
      auto both = co_await (runtime().run_blocking(std::move(write_run)) &&
                            reader->next_run(kDownloadRun, kDownloadRunLeast));
      if (int e = std::get<0>(both); e != 0) failure = "Could not write the download file: " + sys_text(e);
      else flush.written(written);
      run = std::move(std::get<1>(both));
    }
  }
  (void)co_await sftp->close(*handle);
  if (failure) co_return err(*failure);

  auto finish = [fd, temp, target, overwrite]() -> Result<void> {
    if (::fsync(*fd) != 0) return err("Could not flush the download file: " + sys_text(errno));
    int closing = *fd;
    *fd = -1;
    if (::close(closing) != 0) return err("Could not flush the download file: " + sys_text(errno));
    MoveTexts texts{
        [target](int e) { return "Could not inspect " + target + ": " + sys_text(e); },
        [target](int e) { return "Could not replace " + target + ": " + sys_text(e); },
        [](int e) { return "Could not move the downloaded file into place: " + sys_text(e); },
    };
    return move_into_place(temp, target, overwrite, texts);
  };
  auto moved = co_await runtime().run_blocking(std::move(finish));
  OTL_CO_TRY(moved);
  co_return total;
}

}  // namespace

asio::awaitable<Result<DownloadResult>> sftp_download(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                      std::string remote_path, std::string file_name, bool overwrite) {
  auto checked = check_remote_path(remote_path);
  OTL_CO_TRY(checked);
  auto named = validate_download_file_name(file_name);
  OTL_CO_TRY(named);
  auto dir = co_await runtime().run_blocking(&ensure_download_dir);
  OTL_CO_TRY(dir);
  auto target = download_target(dir->dir, file_name);
  OTL_CO_TRY(target);
  auto session = co_await session::lookup_session(state->sessions, connection_id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;

  auto attrs = co_await sftp->stat(remote_path);
  if (!attrs) co_return err(sftp_status_error("stat", remote_path, attrs.error()));
  if (sftp_attrs_are_dir(*attrs)) co_return err("EISDIR: " + remote_path + " is a directory");
  if (attrs->size && *attrs->size > kTransferLimit) {
    co_return err(format_too_large_error(*attrs->size, kTransferLimit, "remote file exceeds the 512 MiB download limit"));
  }
  auto inspect = [t = *target, overwrite] { return check_local_target(t, overwrite); };
  Result<void> free_name = err("Could not inspect download target " + *target + ": background task failed");
  try {
    free_name = co_await runtime().run_blocking(std::move(inspect));
  } catch (...) {
  }
  OTL_CO_TRY(free_name);

  // The temporary name is registered before anything is created under it, so a teardown that
  // runs meanwhile finds it.
  std::string temp;
  int made = -EEXIST;
  for (int attempt = 0; attempt < kTempNameTries && made == -EEXIST; ++attempt) {
    temp = temporary_path(*target, "download-" + std::to_string(next_process_counter()));
    co_await register_part(state, connection_id, temp);
    auto create = [temp] { return detail::create_exclusive(temp); };
    made = co_await runtime().run_blocking(std::move(create));
    if (made < 0) co_await unregister_part(state, connection_id, temp);
  }
  if (made < 0) co_return err("Could not create download file " + temp + ": " + sys_text(-made));
  auto fd = std::make_shared<int>(made);
  auto copied = co_await copy_remote(sftp, remote_path, fd, temp, *target, overwrite);
  co_await unregister_part(state, connection_id, temp);
  if (!copied) {
    auto cleanup = [fd, temp] {
      if (*fd >= 0) ::close(*fd);
      ::unlink(temp.c_str());
    };
    co_await runtime().run_blocking(std::move(cleanup));
    co_return copied.take_err();
  }
  co_return DownloadResult{utf8_lossy(*target), *copied};
}

// ---- local_fs_download ----

namespace {

// `name_taken` is set when the temporary name already existed: the caller tries another.
Result<std::uint64_t> copy_into_download_dir(const std::string& source, const std::string& temp, bool overwrite,
                                             const std::string& target, bool& name_taken) {
  // A FIFO or a device would hold this pool thread (or never end): regular files only.
  detail::Fd in(open_regular_file(source, nullptr));
  if (in.fd < 0 && errno == 0) return err("EINVAL: " + source + " is not a regular file");
  if (in.fd < 0) return err(local_io_error("open", source, errno));
  int made = detail::create_exclusive(temp);
  if (made < 0) {
    name_taken = -made == EEXIST;
    return err(local_io_error("create", temp, -made));
  }
  detail::Fd out(made);
  // From here the temporary file is ours: any failure deletes it.
  struct Drop {
    const std::string& path;
    bool keep = false;
    ~Drop() {
      if (!keep) ::unlink(path.c_str());
    }
  } drop{temp};
  std::string buffer(kDownloadBuffer, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = read_some_retry(in.fd, buffer.data(), buffer.size());
    if (n < 0) return err(local_io_error("read", source, errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kTransferLimit) {
      return err(local_too_large_error(total, kTransferLimit, "source grew past the 512 MiB download limit"));
    }
    if (int e = write_all(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return err(local_io_error("write", temp, e));
    }
  }
  if (::fsync(out.fd) != 0) return err(local_io_error("flush", temp, errno));
  if (int e = out.close()) return err(local_io_error("flush", temp, e));
  MoveTexts texts{
      [target](int e) { return local_io_error("stat", target, e); },
      [target](int e) { return local_io_error("replace", target, e); },
      [target](int e) { return local_io_error("rename", target, e); },
  };
  auto moved = move_into_place(temp, target, overwrite, texts);
  if (!moved) return moved.take_err();
  drop.keep = true;
  return total;
}

}  // namespace

Result<DownloadResult> local_fs_download(const std::string& path, const std::string& file_name, bool overwrite) {
  auto dir = ensure_download_dir();
  if (!dir) return dir.take_err();
  auto named = validate_download_file_name(file_name);
  if (!named) return named.take_err();
  auto source = validate_absolute_local_path(path);
  if (!source) return source.take_err();
  struct ::stat meta {};
  if (::stat(source->c_str(), &meta) != 0) return err(local_io_error("stat", *source, errno));
  if (S_ISDIR(meta.st_mode)) return err("EISDIR: " + *source + " is a directory");
  if (!S_ISREG(meta.st_mode)) return err("EINVAL: " + *source + " is not a regular file");
  if (static_cast<std::uint64_t>(meta.st_size) > kTransferLimit) {
    return err(local_too_large_error(static_cast<std::uint64_t>(meta.st_size), kTransferLimit,
                                     "source file exceeds the 512 MiB download limit"));
  }
  auto target = download_target(dir->dir, file_name);
  if (!target) return target.take_err();
  std::string name = file_name;
  if (same_local_path(*source, *target)) {
    auto free_name = unique_download_name(dir->dir, file_name, *source);
    if (!free_name) return free_name.take_err();
    name = *free_name;
    target = join(dir->dir, name);
  }
  struct ::stat existing {};
  if (::lstat(target->c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return err("EEXIST: " + *target + " is a directory");
    if (!overwrite) return err("EEXIST: " + *target + " already exists");
  }
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    const std::string temp = temporary_path(*target, "local-download-" + std::to_string(LocalFileIdCounter::next()));
    bool name_taken = false;
    auto copied = copy_into_download_dir(*source, temp, overwrite, *target, name_taken);
    if (copied) return DownloadResult{utf8_lossy(*target), *copied};
    // A taken temporary name is someone else's file: step over it, never delete it.
    if (name_taken) continue;
    return copied.take_err();
  }
  return err("EEXIST: Could not choose a temporary download name");
}

}  // namespace otl::files
