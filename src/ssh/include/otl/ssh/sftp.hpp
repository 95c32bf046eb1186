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
// chunk * in_flight (a reader's to chunk * (in_flight + ahead)).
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
struct SftpPieceStream;
struct SftpChangeStream;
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
  // Reads only: pieces that may wait for the consumer besides the `in_flight` requests, so the
  // server is kept busy while the consumer is away (0: answered pieces count against
  // `in_flight` until they are taken).
  std::uint32_t ahead = 0;
};

class SftpReader {
 public:
  explicit SftpReader(std::shared_ptr<detail::SftpReadStream> s) : s_(std::move(s)) {}
  ~SftpReader();
  // The next bytes in file order; nothing at the end of the file (or of the requested length).
  asio::awaitable<Expected<std::optional<std::string>>> next();
  // The next pieces in file order: the first, and those that have already arrived behind it,
  // up to `most` bytes in all: one hand-off for a run of answers, nothing joined. With `least`
  // the run is handed over only once it holds that many bytes, or cannot grow (the end of the
  // file or of the length, a failure next, `most` reached, or no read left in flight).
  asio::awaitable<Expected<std::optional<std::vector<std::string>>>> next_run(std::size_t most, std::size_t least = 0);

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

// What starting one piece of a piecewise write came to (see SftpPieceWriter::put).
struct SftpPieceStart {
  std::optional<Error> open_error;   // this piece's OPEN was refused: nothing of it was written
  std::optional<Error> write_error;  // a WRITE or CLOSE of an earlier piece was refused
};

// A file written piece by piece, each piece opening the file, writing at its offset and closing
// it again, with the pieces overlapped: a piece's WRITEs and its CLOSE go out from the I/O
// thread the moment its OPEN is answered, and nobody waits for their answers before the next
// piece starts. The server carries requests out in the order sent, so the pieces land in
// order and a piece's OPEN is answered only after every earlier request was; an earlier
// piece's refused WRITE or CLOSE is therefore known when the next OPEN is answered.
class SftpPieceWriter {
 public:
  explicit SftpPieceWriter(std::shared_ptr<detail::SftpPieceStream> s) : s_(std::move(s)) {}
  ~SftpPieceWriter();
  // OPENs `path` with `flags`; once that is answered, WRITEs `data` at `offset` and CLOSEs the
  // handle. Completes when the OPEN is answered. After a refused WRITE or CLOSE of an earlier
  // piece this piece writes nothing (its handle is only closed) and answers that failure.
  asio::awaitable<Expected<SftpPieceStart>> put(std::string path, std::uint32_t flags, std::uint64_t offset,
                                                std::string data);
  // Waits until every request of every piece is answered; the first refused WRITE or CLOSE.
  asio::awaitable<Expected<void>> drain();

 private:
  std::shared_ptr<detail::SftpPieceStream> s_;
};

// A refused request of an SftpChangePipe: which one, and the server's answer.
struct SftpRefusal {
  bool directory = false;  // an RMDIR (else a REMOVE)
  std::string path;
  Error error;
};

// REMOVE and RMDIR requests sent one behind the other without waiting for their answers. The
// server carries them out in the order sent; the pipe keeps the first refusal in that order.
// Not safe for use from two threads at once.
class SftpChangePipe {
 public:
  explicit SftpChangePipe(std::shared_ptr<detail::SftpChangeStream> s) : s_(std::move(s)) {}
  ~SftpChangePipe();
  // Queues the request; queued requests go out in one hand-off to the I/O thread every few
  // requests and at flush() and settle(). Nothing is awaited.
  void remove(std::string path);
  void rmdir(std::string path);
  void flush();
  // Requests queued or sent and not answered yet; whether one was refused. Read without a
  // hand-off, so a caller asks settle() only when it must wait.
  std::uint64_t unanswered() const;
  bool refused() const;
  // Flushes, then waits until fewer than `most` are unanswered (0: none); answers the first
  // refusal so far.
  asio::awaitable<Expected<std::optional<SftpRefusal>>> settle(std::uint32_t most);
  // The number of requests answered with success so far.
  std::uint64_t succeeded() const;

 private:
  void queue(bool directory, std::string path);
  std::shared_ptr<detail::SftpChangeStream> s_;
  std::vector<std::pair<bool, std::string>> queued_;
  std::uint64_t queued_total_ = 0;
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
  // A file written in pieces that each open and close it (WRITEs of `pipeline.chunk` bytes).
  std::shared_ptr<SftpPieceWriter> open_piece_writer(SftpPipeline pipeline = {});
  std::shared_ptr<SftpChangePipe> open_change_pipe();
  // LSTAT of every path, all in flight at once; the answers in the order of the paths.
  asio::awaitable<Expected<std::vector<Expected<SftpAttributes>>>> lstat_all(std::vector<std::string> paths);
  // The listing of every directory (opendir, every readdir, close, as list_directory), all
  // directories at once; the answers in the order of the paths.
  asio::awaitable<Expected<std::vector<Expected<std::vector<SftpEntry>>>>> list_directories(
      std::vector<std::string> paths);

 private:
  std::shared_ptr<detail::SftpCore> core_;
};

}  // namespace otl::ssh
