#pragma once
// The SFTP client (protocol version 3) over a session channel with the "sftp" subsystem. It
// runs inside the connection's I/O thread: requests are written to the channel and replies
// matched by id there, so many requests can be in flight at once. The awaitables complete on
// the caller's executor and honour Asio cancellation (a cancelled request's reply is dropped).
//
// Errors: a status reply other than OK is ErrorKind::sftp with `code` = the SSH_FX_* status
// and `message` = the server's text; a lost channel is ErrorKind::closed.
//
// Bulk data: open_reader() keeps up to `in_flight` read requests of `chunk` bytes ahead of the
// consumer and yields the file's bytes in order; open_writer() coalesces writes into `chunk`
// sized requests with at most `in_flight` unacknowledged. Both bound their memory to about
// chunk * in_flight.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/ssh/channel.hpp"
#include "otl/ssh/expected.hpp"

namespace otl::ssh {

namespace detail {
struct SftpCore;
struct SftpReadStream;
struct SftpWriteStream;
}  // namespace detail

// SSH_FX_* status codes.
enum SftpStatus : std::uint32_t {
  SFTP_OK = 0,
  SFTP_EOF = 1,
  SFTP_NO_SUCH_FILE = 2,
  SFTP_PERMISSION_DENIED = 3,
  SFTP_FAILURE = 4,
  SFTP_BAD_MESSAGE = 5,
  SFTP_NO_CONNECTION = 6,
  SFTP_CONNECTION_LOST = 7,
  SFTP_OP_UNSUPPORTED = 8,
};

// SSH_FXF_* open flags.
enum SftpOpenFlag : std::uint32_t {
  SFTP_READ = 0x01,
  SFTP_WRITE = 0x02,
  SFTP_APPEND = 0x04,
  SFTP_CREAT = 0x08,
  SFTP_TRUNC = 0x10,
  SFTP_EXCL = 0x20,
};

struct SftpAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;  // with the file-type bits (S_IFMT) as sent
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::vector<std::pair<std::string, std::string>> extended;

  bool is_directory() const;
  bool is_regular() const;
  bool is_symlink() const;
};

struct SftpEntry {
  std::string filename;
  std::string longname;
  SftpAttributes attrs;
};

struct SftpHandle {
  std::string value;  // opaque, as the server sent it
};

struct SftpPipeline {
  std::uint32_t chunk = 255 * 1024;  // OpenSSH serves at most 255 KiB a read
  std::uint32_t in_flight = 16;
};

class SftpReader {
 public:
  explicit SftpReader(std::shared_ptr<detail::SftpReadStream> s) : s_(std::move(s)) {}
  ~SftpReader();
  // The next bytes in file order; nothing at the end of the file (or of the requested length).
  asio::awaitable<Expected<std::optional<std::string>>> next();

 private:
  std::shared_ptr<detail::SftpReadStream> s_;
};

class SftpWriter {
 public:
  explicit SftpWriter(std::shared_ptr<detail::SftpWriteStream> s) : s_(std::move(s)) {}
  ~SftpWriter();
  // Queues the bytes at the writer's offset; waits while `in_flight` requests are unanswered.
  // A failure of an earlier request is reported here or by finish().
  asio::awaitable<Expected<void>> write(std::string data);
  // Sends what is buffered and waits for every answer.
  asio::awaitable<Expected<void>> finish();
  // Sends what is buffered and then the CLOSE of `handle` right behind it (the server takes
  // requests in order), and waits for every answer: a round trip less than finish() and a
  // close. A write's failure comes first, then the close's.
  asio::awaitable<Expected<void>> finish_and_close(SftpHandle handle);

 private:
  std::shared_ptr<detail::SftpWriteStream> s_;
};

class SftpSession {
 public:
  // Starts the client on a channel whose "sftp" subsystem request has succeeded.
  static asio::awaitable<Expected<std::shared_ptr<SftpSession>>> start(std::shared_ptr<Channel> channel);
  explicit SftpSession(std::shared_ptr<detail::SftpCore> core) : core_(std::move(core)) {}
  ~SftpSession();

  std::uint32_t server_version() const;
  bool is_open() const;
  void close_now();

  asio::awaitable<Expected<SftpHandle>> open(std::string path, std::uint32_t flags, SftpAttributes attrs);
  asio::awaitable<Expected<SftpHandle>> open(std::string path, std::uint32_t flags);
  asio::awaitable<Expected<void>> close(SftpHandle handle);
  // Up to `length` bytes at `offset`; nothing at the end of the file.
  asio::awaitable<Expected<std::optional<std::string>>> read(const SftpHandle& handle, std::uint64_t offset,
                                                             std::uint32_t length);
  asio::awaitable<Expected<void>> write(const SftpHandle& handle, std::uint64_t offset, std::string data);
  asio::awaitable<Expected<SftpAttributes>> stat(std::string path);
  asio::awaitable<Expected<SftpAttributes>> lstat(std::string path);
  asio::awaitable<Expected<SftpAttributes>> fstat(const SftpHandle& handle);
  asio::awaitable<Expected<void>> setstat(std::string path, SftpAttributes attrs);
  asio::awaitable<Expected<void>> fsetstat(const SftpHandle& handle, SftpAttributes attrs);
  asio::awaitable<Expected<std::string>> realpath(std::string path);
  asio::awaitable<Expected<SftpHandle>> opendir(std::string path);
  // The next batch of entries; nothing once the listing is complete.
  asio::awaitable<Expected<std::optional<std::vector<SftpEntry>>>> readdir(const SftpHandle& handle);
  // opendir, every readdir, close.
  asio::awaitable<Expected<std::vector<SftpEntry>>> list_directory(std::string path);
  asio::awaitable<Expected<void>> mkdir(std::string path, SftpAttributes attrs);
  asio::awaitable<Expected<void>> mkdir(std::string path);
  asio::awaitable<Expected<void>> rmdir(std::string path);
  asio::awaitable<Expected<void>> remove(std::string path);
  asio::awaitable<Expected<void>> rename(std::string from, std::string to);
  asio::awaitable<Expected<std::string>> readlink(std::string path);
  // A link at `link_path` pointing to `target`.
  asio::awaitable<Expected<void>> symlink(std::string target, std::string link_path);

  // Pipelined bulk reads from `offset` (to the end, or at most `length` bytes).
  std::shared_ptr<SftpReader> open_reader(const SftpHandle& handle, std::uint64_t offset = 0,
                                          std::optional<std::uint64_t> length = std::nullopt, SftpPipeline pipeline = {});
  // Pipelined bulk writes from `offset`.
  std::shared_ptr<SftpWriter> open_writer(const SftpHandle& handle, std::uint64_t offset = 0, SftpPipeline pipeline = {});

 private:
  std::shared_ptr<detail::SftpCore> core_;
};

}  // namespace otl::ssh
