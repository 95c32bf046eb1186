#pragma once
// Chunked uploads (to a host over SFTP and to the local disk) and downloads into the download
// directory. The content of an upload or a download is written to a temporary file beside its
// target and moved onto the target only once it is complete; temporary files are created
// exclusively, so a name planted beforehand (a link in a shared directory) is never written
// through.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/files/records.hpp"
#include "otl/files/remote.hpp"
#include "otl/session/context.hpp"

namespace otl::files {

inline constexpr std::uint64_t kTransferLimit = 512ull << 20;
inline constexpr std::size_t kChunkLimit = 1u << 20;
inline constexpr std::size_t kChunkBase64Limit = 1398104;  // the Base64 length of 1 MiB
inline constexpr std::size_t kDownloadBuffer = 64u << 10;
// How many taken temporary names an upload or a download steps over before it gives up.
inline constexpr int kTempNameTries = 8;

// An upload chunk as its ordered write carries it: the command's Base64 text or, from the
// window's upload slots, the bytes themselves, so both forms keep their place in the one
// queue of their upload. (The flag goes beside the data: a byte appended to a megabyte of
// text made the dispatching thread copy it into a larger buffer.)
//
// Text is decoded once, by whichever comes first: the chunk's own task, before it waits for
// its turn (prepare), or the upload's writer when it reaches the chunk (take). So the
// decoding of the chunks behind runs while the one before is written, not in front of each
// write. Only a text within the Base64 limit that decodes is turned into bytes; any other is
// left as it came, for the command to refuse exactly as ever.
class UploadChunk {
 public:
  UploadChunk(std::string data, bool raw) : data_(std::move(data)), raw_(raw) {}
  void prepare();
  // The data and whether it is the bytes (else the text as it came); once only.
  std::pair<std::string, bool> take();

 private:
  void decode_locked();
  std::mutex m_;
  std::string data_;
  bool raw_;
  bool tried_ = false;
};
using UploadChunkData = std::shared_ptr<UploadChunk>;

struct UploadBeginResult {
  std::string upload_id;
};
struct UploadChunkResult {
  std::uint64_t received = 0;
};
struct UploadAbortResult {
  bool removed = false;
};
struct DownloadDirInfo {
  std::string dir;
  std::string source;  // "env", "home" or "temp"
};
struct DownloadResult {
  std::string local_path;
  std::uint64_t size = 0;
};

constexpr auto record_fields(json::Tag<UploadBeginResult>) {
  return json::record("UploadBeginResult", json::required_field("uploadId", &UploadBeginResult::upload_id));
}
constexpr auto record_fields(json::Tag<UploadChunkResult>) {
  return json::record("UploadChunkResult", json::required_field("received", &UploadChunkResult::received));
}
constexpr auto record_fields(json::Tag<UploadAbortResult>) {
  return json::record("UploadAbortResult", json::required_field("removed", &UploadAbortResult::removed));
}
constexpr auto record_fields(json::Tag<DownloadDirInfo>) {
  return json::record("DownloadDirInfo", json::required_field("dir", &DownloadDirInfo::dir),
                      json::required_field("source", &DownloadDirInfo::source));
}
constexpr auto record_fields(json::Tag<DownloadResult>) {
  return json::record("DownloadResult", json::required_field("localPath", &DownloadResult::local_path),
                      json::required_field("size", &DownloadResult::size));
}
using json::read_value;
using json::to_ordered_json;

// The temporary file beside `path`: its last piece, ".", the id and ".part". A last piece too
// long to leave room for the rest is cut short (at a character boundary), so that a name the
// file system takes still gets a temporary name it takes.
std::string temporary_path(std::string_view path, std::string_view id);

// ---- Remote uploads ----

struct SftpUploadState {
  std::string target;
  std::optional<std::uint32_t> previous_permissions;  // with the type bits, as the server sent them
  std::uint64_t declared = 0;
  // Bytes of the chunks taken so far; a chunk's WRITEs may still be unanswered when it counts.
  std::uint64_t received = 0;
  bool overwrite = false;
  // The chunks' writes, overlapped across chunks, over the SFTP session that made them.
  std::shared_ptr<ssh::SftpPieceWriter> pieces;
  Sftp pieces_sftp;
  // The first refused WRITE or CLOSE of any chunk: every later chunk and the finish answer it.
  std::optional<std::string> write_failure;
};

struct SftpUploadSession {
  std::string connection_id;
  std::string temp_path;
  AsyncLocked<SftpUploadState> state;
  // Set by abort and by the session's teardown (release); a chunk reads it (acquire) after
  // taking the state lock and again after its write.
  std::atomic<bool> aborted{false};
};

asio::awaitable<Result<UploadBeginResult>> sftp_upload_begin(std::shared_ptr<app::AppState> state,
                                                             std::string connection_id, std::string path,
                                                             std::uint64_t size, bool overwrite);
asio::awaitable<Result<UploadChunkResult>> sftp_upload_chunk(std::shared_ptr<app::AppState> state,
                                                             std::string connection_id, std::string upload_id,
                                                             std::string base64);
// As sftp_upload_chunk, with the chunk's bytes as they are.
asio::awaitable<Result<UploadChunkResult>> sftp_upload_chunk_bytes(std::shared_ptr<app::AppState> state,
                                                                   std::string connection_id, std::string upload_id,
                                                                   std::string bytes);
asio::awaitable<Result<FileStat>> sftp_upload_finish(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                     std::string upload_id);
// Never fails.
asio::awaitable<UploadAbortResult> sftp_upload_abort(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                     std::string upload_id);
// The teardown's step: takes the connection's uploads out, marks them aborted and answers one
// removal of its temporary file each, to run over the closing session's SFTP channel.
asio::awaitable<std::vector<session::AbandonedUploadRemoval>> unhook_sftp_uploads(std::shared_ptr<app::AppState> state,
                                                                                  std::string connection_id);

// ---- Local uploads (bodies run on the blocking pool) ----

struct LocalUploadState {
  bool restore_permissions = false;
  std::uint32_t permission_bits = 0;
  std::uint64_t declared = 0;
  std::uint64_t received = 0;
  bool overwrite = false;
};

// The exit handler sees the base: `closed` is the aborted flag, `temp_path` the temporary file.
struct LocalUploadSessionState : app::LocalUploadSession {
  std::string target;
  std::mutex lock;  // taken by chunk and finish only; abort and the exit handler rely on `closed`
  LocalUploadState state;
};

Result<UploadBeginResult> local_fs_upload_begin(app::AppState& state, const std::string& path, std::uint64_t size,
                                                bool overwrite);
Result<UploadChunkResult> local_fs_upload_chunk(app::AppState& state, const std::string& upload_id,
                                                const std::string& base64);
// As local_fs_upload_chunk, with the chunk's bytes as they are.
Result<UploadChunkResult> local_fs_upload_chunk_bytes(app::AppState& state, const std::string& upload_id,
                                                      std::string_view bytes);
Result<FileStat> local_fs_upload_finish(app::AppState& state, const std::string& upload_id);
UploadAbortResult local_fs_upload_abort(app::AppState& state, const std::string& upload_id);

// ---- Downloads ----

// Where downloads go, by OTL_DOWNLOAD_DIR, then USERPROFILE or HOME joined with "Downloads",
// then TMPDIR (or /tmp) joined with "otl-downloads". Never fails.
DownloadDirInfo resolve_download_dir();
// Resolves and creates the directory with its parents (0777 before the umask).
Result<DownloadDirInfo> ensure_download_dir();
Result<void> validate_download_file_name(std::string_view name);
// Both resolve (links followed) to the same path; false when either does not resolve.
bool same_local_path(const std::string& a, const std::string& b);
// The first free "{stem} ({n}){.ext}" for n = 1..999 that is not the source.
Result<std::string> unique_download_name(const std::string& dir, const std::string& file_name,
                                         const std::string& source);

asio::awaitable<Result<DownloadResult>> sftp_download(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                      std::string remote_path, std::string file_name, bool overwrite);
Result<DownloadResult> local_fs_download(const std::string& path, const std::string& file_name, bool overwrite);

}  // namespace otl::files
