#pragma once
// One SSH channel of a Connection, as the rest of the program sees it.
//
// Every operation hands its work to the connection's I/O thread and completes on the awaiting
// coroutine's executor; no libssh call ever runs on the caller's thread. The awaitables honour
// Asio cancellation (for example `co_await (ch->read() || timer.async_wait(...))` with the
// awaitable operators): a cancelled operation completes with ErrorKind::cancelled.
//
// Reading: `read()` yields the channel's events in order: data and extended (stderr) data,
// then end-of-file, exit status or signal, and finally `closed`, after which every read
// answers `closed` again. One read may be outstanding at a time. Data that nobody reads stays
// queued up to a bound (ConnectionOptions::channel_queue_bytes); past it the engine stops
// taking data from the channel, the SSH window closes and the server stops sending, so a slow
// reader slows the remote side instead of growing memory.
//
// Writing: `write()` completes once at most ConnectionOptions::channel_write_buffer bytes of
// this channel are still waiting for the server's window, so awaiting each write is the
// back-pressure (and the next write can be prepared while the window takes this one). Writes and `send_eof()` keep their order; channel requests
// (exec, pty, shell, subsystem, env) run one at a time in the order they were issued.
//
// Dropping the last handle closes the channel. A Channel does not keep its Connection open.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "otl/ssh/expected.hpp"

namespace otl::ssh {

namespace detail {
class Core;
struct ChannelCore;
}  // namespace detail

struct ChannelEvent {
  enum class Kind { data, extended_data, eof, exit_status, exit_signal, closed };
  Kind kind = Kind::closed;
  std::string data;              // data and extended_data
  std::uint32_t exit_status = 0;  // exit_status
  std::string signal;            // exit_signal: the name the server sent, without "SIG" (e.g. "TERM")
  bool core_dumped = false;      // exit_signal
  std::string error_message;     // exit_signal
};

struct PtyRequest {
  std::string term = "xterm-256color";
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  // Pixel sizes are 0 and the terminal modes are the single end marker (libssh 0.10 sends
  // nothing else).
};

class Channel {
 public:
  Channel(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ChannelCore> state);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The next event; at most `max_bytes` of data in one event. Once the channel or its
  // connection has ended, every read answers an event of kind `closed`.
  asio::awaitable<Expected<ChannelEvent>> read(std::size_t max_bytes = 256 * 1024);
  // The events `read` would answer one by one, in one hand-off from the I/O thread: waits for
  // the first, then takes those already queued, at most `max_events` in all and `max_bytes`
  // of data in each. Nothing follows a `closed` event in a batch. A reader that drains a busy
  // channel saves a round trip between threads per event.
  asio::awaitable<Expected<std::vector<ChannelEvent>>> read_some(std::size_t max_bytes, std::size_t max_events);
  // Everything the channel holds, in one hand-off: waits for the first event, then takes every
  // event already queued, at most `max_bytes` of data in all. Data that arrived back to back is
  // queued joined, in pieces of up to 256 KiB, and each piece is handed over whole, as the
  // buffer it was queued in: a piece is cut only when it alone is more than `max_bytes` (what
  // is left of it comes first next time), and one that would not fit beside the data already
  // taken waits for the next answer. The order is that of `read`; nothing follows a `closed`
  // event. For a reader that moves bulk data on (a relay): one trip between threads per
  // answer, however many packets arrived meanwhile, and no copy of the bytes on the way.
  asio::awaitable<Expected<std::vector<ChannelEvent>>> read_queued(std::size_t max_bytes);
  // The same for a relay that copies the data to the socket the channel was opened with (see
  // Connection::open_direct_tcpip) or given (`write_direct_to`). `socket_idle` says the relay
  // has no write to that socket in flight: until this read hands data over, the I/O thread may
  // write deliveries to the socket itself, as far as it takes them without blocking (counted,
  // never handed over). Data handed over is the relay's to write before anything else reaches
  // the socket.
  asio::awaitable<Expected<std::vector<ChannelEvent>>> read_queued(std::size_t max_bytes, bool socket_idle);
  // Lets the I/O thread write deliveries to the connected local socket `fd` (it keeps a
  // duplicate until the channel ends), adding their bytes to `counter`; only while a
  // `read_queued(max, true)` is waiting. For a relay whose socket has seen no write of its own.
  void write_direct_to(int fd, std::shared_ptr<std::atomic<std::uint64_t>> counter);
  // A taker of the channel's data on the I/O thread, in place of the read queue (for output
  // that goes on at once, such as a terminal's to its page: no trip to another thread per
  // delivery). `take` gets, once per pass of the loop, everything that came for the channel in
  // that pass, data and extended data joined in arrival order, in pieces of at most `most`
  // bytes; false means it takes nothing more. `room` is asked before data is taken in a pass:
  // false leaves the data inside libssh, whose window then holds the peer back, until the
  // `wake` it was given runs (once, from any thread; never when `room` answered true). Events other than data still come through
  // `read_queued`, each after all the data that came before it was taken; a read waiting
  // there when `take` says false gets an empty answer.
  struct DataTaker {
    std::function<bool(std::string)> take;
    std::function<bool(std::function<void()> wake)> room;
    std::size_t most = SIZE_MAX;
  };
  void deliver_data_to(DataTaker taker);
  // Completes when no more than the write buffer is left unsent.
  asio::awaitable<Expected<void>> write(std::string data);
  // Sends end-of-file after every earlier write.
  asio::awaitable<Expected<void>> send_eof();

  // Channel requests with want-reply; a server refusal is ErrorKind::denied.
  asio::awaitable<Expected<void>> exec(std::string command);
  asio::awaitable<Expected<void>> request_pty(PtyRequest pty);
  asio::awaitable<Expected<void>> shell();
  asio::awaitable<Expected<void>> subsystem(std::string name);
  asio::awaitable<Expected<void>> set_env(std::string name, std::string value);
  // window-change carries no reply; completes when sent.
  asio::awaitable<Expected<void>> window_change(std::uint32_t cols, std::uint32_t rows);
  // A signal to the remote command (RFC 4254 6.9: the name without "SIG", e.g. "TERM"); no
  // reply; completes when sent. Servers may ignore it.
  asio::awaitable<Expected<void>> signal(std::string name);

  // Sends close and releases the channel; unsent writes fail with ErrorKind::closed.
  asio::awaitable<Expected<void>> close();
  // The same without waiting.
  void close_now();

  // False once the channel was closed by either side or its connection ended.
  bool is_open() const;
  std::uint64_t id() const { return id_; }

  // Engine internals (SFTP client, jump-hop pump).
  const std::shared_ptr<detail::ChannelCore>& state() const { return state_; }
  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  // How one answer is cut (kept trivially copyable: it is a coroutine argument).
  struct ReadShape {
    std::size_t event_bytes;  // data bytes in one event
    std::size_t events;       // events in one answer
    std::size_t total_bytes;  // data bytes in one answer
    bool whole;               // queued pieces handed over whole (never joined, cut only alone)
    bool socket_idle;         // the relay has no write to the channel's socket in flight
  };
  asio::awaitable<Expected<std::vector<ChannelEvent>>> read_batch(ReadShape shape);

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ChannelCore> state_;
  std::uint64_t id_;
};

}  // namespace otl::ssh
