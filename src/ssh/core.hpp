#pragma once
// Engine internals: the per-connection core that the I/O thread runs, channel state, the
// operation lists and the bridge from loop-side completion to Asio awaitables.
//
// Threading rule: every field marked [loop] is touched only on the I/O thread. The only
// cross-thread entry points are Core::post (the eventfd-woken task queue) and the atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include "otl/ssh/connection.hpp"

namespace otl::ssh::detail {

struct HostKeyVerdict;

using Clock = std::chrono::steady_clock;

inline Error closed_error() { return make_error(ErrorKind::closed, "SSH connection closed"); }

inline ChannelEvent closed_event() {
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::closed;
  return ev;
}

// The RFC 4254 reason code in libssh's open-failure text ("... error (2) Connect failed").
inline std::uint32_t open_failure_code(const std::string& text) {
  auto pos = text.find("error (");
  if (pos == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::strtoul(text.c_str() + pos + 7, nullptr, 10));
}

// Completes one awaiting caller exactly once. Copies share the state; when the last copy is
// dropped without a result, the caller gets ErrorKind::closed.
template <class T>
class Promise {
 public:
  struct State {
    std::function<void(Expected<T>)> deliver;
    bool done = false;                 // [loop] once set
    std::function<void()> on_cancel;   // [loop] clean-up of the operation when cancelled
    ~State() {
      if (!done && deliver) deliver(closed_error());
    }
  };
  Promise() = default;
  explicit Promise(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void set(Expected<T> v) const {
    if (!s_ || s_->done) return;
    s_->done = true;
    s_->on_cancel = nullptr;
    auto d = std::move(s_->deliver);
    s_->deliver = nullptr;
    if (d) d(std::move(v));
  }
  bool done() const { return !s_ || s_->done; }
  bool valid() const { return s_ != nullptr; }
  void on_cancel(std::function<void()> f) const {
    if (s_) s_->on_cancel = std::move(f);
  }
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// A unit of loop work that needs several tries (non-blocking libssh calls answering AGAIN).
struct Op {
  enum class Lane { none, global, channel };
  std::function<bool()> step;                   // true when finished (its promise is set)
  std::function<void(const Error&)> fail;       // sets the promise with the error, cleans up
  std::function<bool()> finished;               // promise already set (e.g. cancelled)
  Clock::time_point deadline = Clock::time_point::max();
  Error timeout_error;
  Lane lane = Lane::none;
  const void* lane_key = nullptr;
  // [loop] A global request that libssh has sent and still waits the reply of. Cancelled or
  // timed out, it stays in the lane until that reply has come and been dropped: libssh keeps
  // one pending global request and hands its reply to whichever global call comes next.
  bool in_flight = false;
  bool abandoned() const { return in_flight && finished(); }
  // [loop] Run when such an abandoned request's reply comes in granted (a late tcpip-forward
  // grant nobody waits for any more is given back).
  std::function<void()> on_late_grant;
};

class Core;

// A descriptor that is closed with its holder unless released first.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int release() { return std::exchange(fd, -1); }
  int fd;
};

struct ChannelCore {
  std::uint64_t id = 0;
  Core* core = nullptr;      // [loop] the loop the channel lives on
  ssh_channel ch = nullptr;  // [loop]
  ssh_channel_callbacks_struct cbs{};
  std::atomic<bool> open{false};
  bool remote_closed = false;  // [loop]
  bool remote_eof = false;     // [loop]
  bool local_eof = false;      // [loop]

  // Inbound [loop]: events for the reader, their data bytes, and events held back until the
  // data still inside libssh (when the queue was full) has been taken.
  std::deque<ChannelEvent> events;
  std::size_t front_offset = 0;
  std::size_t queued_bytes = 0;
  bool starved = false;
  bool bulk_data = false;  // the last data piece closed or was taken at a bulk size
  std::vector<ChannelEvent> tail;
  Promise<std::vector<ChannelEvent>> reader;
  std::size_t reader_max = 0;     // data bytes in one event
  std::size_t reader_events = 1;  // events in one answer
  std::size_t reader_total = SIZE_MAX;  // data bytes in one answer
  bool reader_whole = false;  // queued pieces are handed over whole, cut only when too big alone
  std::size_t queue_limit = 0;
  std::size_t piece_limit = 0;  // events in the queue
  bool closed_delivered = false;

  // Outbound [loop]: bytes not yet taken by the window, and the writes waiting on them. A large
  // write stays the chunk it came as, so it is neither copied nor moved up as the window takes it.
  std::deque<std::string> out;
  std::size_t out_offset = 0;       // bytes of out.front() already handed to libssh
  std::size_t out_bytes = 0;        // unsent bytes in `out`
  std::uint64_t written_total = 0;  // bytes handed to libssh so far
  std::uint64_t queued_total = 0;   // bytes ever added to `out`
  std::deque<std::pair<std::uint64_t, Promise<void>>> writes;  // end offset, promise

  // A loop-side consumer (SFTP client, jump-hop pump) takes the data instead of the reader:
  // it returns how many bytes it took. `on_end` runs once when the channel ends; `on_eof` once
  // when the peer has sent its end of data and the consumer has taken all of it.
  std::function<void(const char*, std::size_t, bool)> consumer;
  std::function<std::size_t()> consumer_room;  // how much the consumer takes now
  // Runs at the end of each pass over the channel (a consumer that gathers a pass's data and
  // hands it on in one piece); false: the consumer takes nothing more.
  std::function<bool()> consumer_flush;
  bool consumer_done = false;       // [loop] consumer_flush said false
  bool consumer_done_told = false;  // [loop] the waiting reader got its empty answer
  std::function<void()> on_end;
  std::function<void()> on_eof;
  bool eof_notified = false;
  std::function<void()> on_writable;  // after outbound bytes were taken (pump back-pressure)
  bool ended_notified = false;

  // A local socket a relay copies this channel's data to [loop]: the loop's own duplicate of
  // its descriptor. While the relay has no write to it in flight (`sink_idle`, set by the
  // relay's read and cleared when data goes to the relay), a delivery that finds nothing
  // queued ahead of it is written to the socket here, as far as the socket takes it: no copy
  // into the queue and no trip to the relay's thread and back; its bytes are added to
  // `sink_counter`.
  int sink_fd = -1;
  bool sink_idle = false;
  std::shared_ptr<std::atomic<std::uint64_t>> sink_counter;
  void close_sink();
  ~ChannelCore() { close_sink(); }
};

// Closes every I/O loop of the process and waits until their threads have left the library.
bool end_all_loops(std::chrono::steady_clock::time_point deadline);

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, std::shared_ptr<ConnectionHandler> handler, ConnectionOptions options);
  ~Core();

  void start();
  // Runs `task` on the I/O thread. After the loop has ended the task is dropped (so its
  // promises complete with ErrorKind::closed).
  void post(std::function<void()> task);

  // Runs `start(promise)` on the I/O thread and awaits the promise.
  template <class T, class Start>
  asio::awaitable<Expected<T>> call(Start start) {
    return call_on<T>(shared_from_this(), std::move(start));
  }
  template <class T, class Start>
  static asio::awaitable<Expected<T>> call_on(std::shared_ptr<Core> self, Start start);

  // --- loop-side API (I/O thread only) ---
  void add_op(Op op);
  template <class T>
  void add_op(Promise<T> p, std::function<bool()> step, Clock::time_point deadline, Error timeout_error,
              std::function<void()> cleanup = {}, Op::Lane lane = Op::Lane::none, const void* key = nullptr,
              std::function<void()> on_late_grant = {});
  std::shared_ptr<Channel> adopt_channel(ssh_channel ch);
  void channel_write(ChannelCore& c, std::string_view data);  // no promise
  void channel_write(ChannelCore& c, std::string&& data);     // the same, taking the chunk over
  void flush_channel(ChannelCore& c);
  void release_channel(const std::shared_ptr<ChannelCore>& c, bool send_close);
  void deliver_reader(ChannelCore& c);
  // Hands the channel's data to a loop-side consumer from now on, starting with what the
  // reader's queue already holds: the peer may have spoken before the consumer was installed.
  void attach_consumer(ChannelCore& c, std::function<void(const char*, std::size_t, bool)> consumer,
                       std::function<std::size_t()> room);
  void shut(std::string reason, bool send_disconnect);
  bool connected() const { return session_ != nullptr && handshake_done_; }
  bool dead() const { return dead_; }
  ssh_session session() const { return session_; }
  Error session_error(ErrorKind kind, const std::string& what) const;
  const ConnectionOptions& options() const { return options_; }
  asio::any_io_executor executor() const { return executor_; }
  void mark_activity() { last_rx_ = Clock::now(); }
  // Bytes read from the session's socket since this wake's dispatching began [loop].
  std::uint64_t wake_read_bytes() const { return socket_counter_.in_bytes - wake_read_start_; }
  // Keepalive probes start once the user is authenticated (the server answers no global
  // request before that).
  void mark_authenticated() {
    authenticated_ = true;
    last_rx_ = Clock::now();
  }
  void register_pump_fd(int fd, std::function<void(short)> on_events, std::function<short()> wanted);
  void unregister_pump_fd(int fd);

  // Handshake state machine over an already connected fd [loop].
  void begin_handshake(int fd, std::string host_label, Promise<void> p, Clock::time_point deadline);
  // [loop] The handshake's end once the handler's host-key verdict is in; false while it is not.
  bool finish_handshake(const Promise<void>& p, HostKeyVerdict& state);
  // Runs once when the loop ends (after channels and session are gone).
  void on_end(std::function<void()> f) { end_hooks_.push_back(std::move(f)); }
  void begin_tcp_connect(std::string host, std::uint16_t port, Promise<void> p);

  std::atomic<bool> closed_flag{false};
  std::atomic<bool> dead_flag{false};
  std::mutex reason_mutex;
  std::string reason;
  std::vector<std::function<void()>> close_waiters;  // guarded by reason_mutex

 private:
  void run();
  void iterate();
  void run_tasks();
  void step_ops();
  void service_channels();
  void keepalive_tick(Clock::time_point now);
  void finish_loop();
  int poll_timeout_ms(Clock::time_point now) const;
  static int on_message(ssh_session s, ssh_message msg, void* user);

  asio::any_io_executor executor_;
  std::shared_ptr<ConnectionHandler> handler_;
  ConnectionOptions options_;
  int efd_ = -1;
  std::thread thread_;
  std::mutex queue_mutex_;
  std::vector<std::function<void()>> queue_;
  bool stopped_ = false;  // guarded by queue_mutex_: no more tasks accepted

  // [loop]
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  int fd_ = -1;
  bool fd_owned_by_session_ = false;  // libssh closes fd_ once it has been asked to connect
  bool handshake_done_ = false;
  bool authenticated_ = false;
  bool dead_ = false;
  bool exit_loop_ = false;
  bool want_disconnect_ = false;
  std::vector<std::function<void()>> end_hooks_;
  std::list<Op> ops_;
  std::map<std::uint64_t, std::shared_ptr<ChannelCore>> channels_;
  std::uint64_t next_channel_id_ = 1;
  Clock::time_point last_rx_;
  std::uint64_t last_socket_bytes_ = 0;
  ssh_counter_struct socket_counter_{};
  std::uint64_t wake_read_start_ = 0;
  bool probe_outstanding_ = false;
  int probes_unanswered_ = 0;
  Clock::time_point next_probe_;
  struct PumpFd {
    // Shared, so a handler that unregisters itself stays alive until it returns.
    std::shared_ptr<std::function<void(short)>> on_events;
    std::function<short()> wanted;
  };
  std::map<int, PumpFd> pumps_;

  friend class ::otl::ssh::Connection;
};

template <class T, class Start>
asio::awaitable<Expected<T>> Core::call_on(std::shared_ptr<Core> self, Start start) {
  auto init = [self, start = std::move(start)](auto handler) mutable {
        using H = decltype(handler);
        // The tracked executor keeps the caller's io_context running until the answer arrives.
        auto ex = asio::prefer(asio::get_associated_executor(handler, self->executor_),
                               asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto state = std::make_shared<typename Promise<T>::State>();
        state->deliver = [ex, h, slot](Expected<T> r) mutable {
          asio::post(ex, [h, slot, r = std::move(r)]() mutable {
            if (slot.is_connected()) slot.clear();
            (*h)(std::move(r));
          });
        };
        if (slot.is_connected()) {
          std::weak_ptr<typename Promise<T>::State> weak = state;
          std::weak_ptr<Core> wcore = self;
          slot.assign([weak, wcore](asio::cancellation_type) {
            auto core = wcore.lock();
            if (!core) return;
            core->post([weak] {
              auto s = weak.lock();
              if (!s || s->done) return;
              auto cleanup = std::move(s->on_cancel);
              Promise<T> p(s);
              if (cleanup) cleanup();
              p.set(make_error(ErrorKind::cancelled, "operation cancelled"));
            });
          });
        }
        Promise<T> p(std::move(state));
        self->post([start = std::move(start), p]() mutable { start(p); });
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Expected<T>)>(std::move(init),
                                                                                                 asio::use_awaitable);
  co_return result;
}

// An awaitable that is ready with its value.
template <class T>
asio::awaitable<Expected<T>> ready(Expected<T> v) {
  co_return v;
}

template <class T>
void Core::add_op(Promise<T> p, std::function<bool()> step, Clock::time_point deadline, Error timeout_error,
                  std::function<void()> cleanup, Op::Lane lane, const void* key,
                  std::function<void()> on_late_grant) {
  Op op;
  op.on_late_grant = std::move(on_late_grant);
  op.step = std::move(step);
  op.fail = [p, cleanup](const Error& e) {
    if (cleanup) cleanup();
    p.set(e);
  };
  op.finished = [p] { return p.done(); };
  op.deadline = deadline;
  op.timeout_error = std::move(timeout_error);
  op.lane = lane;
  op.lane_key = key;
  if (cleanup) p.on_cancel(cleanup);
  add_op(std::move(op));
}

}  // namespace otl::ssh::detail
