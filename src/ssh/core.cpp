// The per-connection I/O loop: one thread, one non-blocking libssh session, every channel.
#include "core.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>

#include "otl/core/text.hpp"
#include "otl/ssh/read_ahead.hpp"

namespace otl::ssh::detail {

namespace {

// libssh reads at most 4 KiB from the socket a dispatch, so one wake dispatches until the
// socket is drained or this much has come in; then the queued work and the channels get their
// turn (a bulk stream must not hold back another channel's small write for long). No more than
// a forward relay takes in one hand-off: with more, its channel's queue fills between two of
// its reads and the rest is read out of libssh again.
constexpr std::uint64_t kReadBudgetPerWake = 256 * 1024;
constexpr std::uint64_t kLibsshReadBytes = 4096;  // what libssh asks the socket for in one dispatch
constexpr int kMaxDispatchPerWake = 1024;
constexpr std::size_t kWriteSlice = 256 * 1024;
constexpr std::size_t kJoinedChunk = 64 * 1024;
// Inbound data of one kind that arrives back to back is joined into pieces of up to this size,
// so a bulk reader takes whole pieces over (moved, never copied) in one hand-off. A piece that
// has reached a quarter of it gets its full size at once, which saves the copies of growing it
// step by step while its unused room stays below three times what it holds.
constexpr std::size_t kQueuedPiece = 256 * 1024;

bool joins_last_piece(const ChannelCore& c, ChannelEvent::Kind kind, std::size_t n) {
  return !c.events.empty() && c.events.back().kind == kind && c.events.back().data.size() + n <= kQueuedPiece;
}

// Bytes the reader's queue takes now: none once it holds its bound of bytes, or of pieces and
// the bytes would start another one.
std::size_t queue_room(const ChannelCore& c, ChannelEvent::Kind kind, std::size_t n) {
  std::size_t room = c.queued_bytes >= c.queue_limit ? 0 : c.queue_limit - c.queued_bytes;
  if (c.events.size() >= c.piece_limit && !joins_last_piece(c, kind, std::min(n, room))) return 0;
  return room;
}

// Adds inbound bytes to the reader's queue, joined onto the last piece where they fit.
void queue_data(ChannelCore& c, ChannelEvent::Kind kind, const char* data, std::size_t n) {
  if (!c.events.empty()) {
    auto& back = c.events.back();
    if (joins_last_piece(c, kind, n)) {
      if (back.data.capacity() < back.data.size() + n && back.data.size() >= kQueuedPiece / 4) {
        back.data.reserve(kQueuedPiece);
      }
      back.data.append(data, n);
      c.queued_bytes += n;
      return;
    }
  }
  // A bulk stream's next piece gets its full size at once, so it is never copied as it grows.
  // Whether the stream is bulk is told by its last piece of data: one that closed (or went to
  // the reader) small ends it, so at most one piece per channel holds room it may not fill.
  if (!c.events.empty() && c.events.back().kind == ChannelEvent::Kind::data) {
    c.bulk_data = c.events.back().data.size() >= kQueuedPiece / 4;
  }
  ChannelEvent ev;
  ev.kind = kind;
  if (kind == ChannelEvent::Kind::data && c.bulk_data && n < kQueuedPiece) ev.data.reserve(kQueuedPiece);
  ev.data.assign(data, n);
  c.events.push_back(std::move(ev));
  c.queued_bytes += n;
}

std::string sys_error(int err) { return std::strerror(err); }

// Runs a one-shot channel callback from a copy: the callback may clear the field it lives in.
void notify(const std::function<void()>& callback) {
  auto copy = callback;
  copy();
}

// Channel callbacks: they run inside libssh's packet processing, so they only move bytes and
// record events; they never call back into libssh.
// A delivery straight to the relay's socket: only while nothing is queued ahead of it and the
// relay has no write of its own in flight. A bulk stream goes this way too while the socket keeps
// up (one thread touches its bytes, as in a single-threaded client); what the socket does not
// take queues, and the relay carries on from there, so its writes are never overtaken. Answers
// the bytes the socket took.
std::size_t write_to_sink(ChannelCore& c, const char* data, std::size_t n) {
  if (c.sink_fd < 0 || !c.sink_idle || !c.events.empty() || !c.tail.empty()) {
    return 0;
  }
  ssize_t w = ::send(c.sink_fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (w < 0) {
    // A full socket takes the queued way; a failed one is the relay's to meet on its own.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.close_sink();
    return 0;
  }
  if (c.sink_counter) c.sink_counter->fetch_add(static_cast<std::uint64_t>(w));
  return static_cast<std::size_t>(w);
}

int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  if (c->consumer) {
    std::size_t room = c->consumer_room ? c->consumer_room() : len;
    std::size_t n = std::min<std::size_t>(len, room);
    if (n > 0) c->consumer(static_cast<const char*>(data), n, is_stderr != 0);
    if (n < len) c->starved = true;
    return static_cast<int>(n);
  }
  const auto kind = is_stderr ? ChannelEvent::Kind::extended_data : ChannelEvent::Kind::data;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t direct = is_stderr ? 0 : write_to_sink(*c, bytes, len);
  std::size_t rest = len - direct;
  std::size_t n = std::min<std::size_t>(rest, queue_room(*c, kind, rest));
  if (n > 0) queue_data(*c, kind, bytes + direct, n);
  if (n < rest) c->starved = true;
  return static_cast<int>(direct + n);
}

void on_channel_eof(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  c->remote_eof = true;
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::eof;
  c->tail.push_back(std::move(ev));
}

void on_channel_close(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  c->remote_closed = true;
}

void on_channel_exit_status(ssh_session, ssh_channel, int status, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::exit_status;
  ev.exit_status = static_cast<std::uint32_t>(status);
  c->tail.push_back(std::move(ev));
}

void on_channel_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char*,
                            void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  ChannelEvent ev;
  ev.kind = ChannelEvent::Kind::exit_signal;
  // The peer names the signal and writes the message; neither need be UTF-8.
  ev.signal = utf8_lossy(signal ? signal : "");
  ev.core_dumped = core != 0;
  ev.error_message = utf8_lossy(errmsg ? errmsg : "");
  c->tail.push_back(std::move(ev));
}

}  // namespace

void ChannelCore::close_sink() {
  if (sink_fd >= 0) ::close(sink_fd);
  sink_fd = -1;
  sink_idle = false;
  sink_counter.reset();
}

Core::Core(asio::any_io_executor executor, std::shared_ptr<ConnectionHandler> handler, ConnectionOptions options)
    : executor_(std::move(executor)), handler_(std::move(handler)), options_(std::move(options)) {
  efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  last_rx_ = Clock::now();
}

Core::~Core() {
  if (efd_ >= 0) ::close(efd_);
}

namespace {

// Every I/O loop of the process, so that the end of the process can close them all and wait
// until no loop thread is inside the library any more.
struct LiveLoops {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::weak_ptr<Core>> cores;
  std::size_t running = 0;
  bool ended = false;  // the process is ending: no loop starts any more
};

LiveLoops& live_loops() {
  static auto* loops = new LiveLoops();
  return *loops;
}

}  // namespace

void Core::start() {
  auto self = shared_from_this();
  {
    auto& loops = live_loops();
    std::lock_guard lock(loops.m);
    if (loops.ended) {
      // Work handed to this connection is dropped, so its operations fail as closed at once.
      std::lock_guard queue(queue_mutex_);
      stopped_ = true;
      return;
    }
    std::erase_if(loops.cores, [](const std::weak_ptr<Core>& c) { return c.expired(); });
    loops.cores.push_back(self);
    ++loops.running;
  }
  std::thread t([self] {
    self->run();
    auto& loops = live_loops();
    std::lock_guard lock(loops.m);
    --loops.running;
    loops.cv.notify_all();
  });
  t.detach();
}

bool end_all_loops(std::chrono::steady_clock::time_point deadline) {
  auto& loops = live_loops();
  std::vector<std::shared_ptr<Core>> cores;
  {
    std::lock_guard lock(loops.m);
    loops.ended = true;
    for (auto& weak : loops.cores) {
      if (auto core = weak.lock()) cores.push_back(std::move(core));
    }
  }
  for (auto& core : cores) {
    core->post([core] { core->shut("Application exit", true); });
  }
  cores.clear();
  std::unique_lock lock(loops.m);
  return loops.cv.wait_until(lock, deadline, [&] { return loops.running == 0; });
}

void Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stopped_) return;  // dropped: promises inside complete with "closed"
    queue_.push_back(std::move(task));
    if (queue_.size() > 1) return;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
}

void Core::run() {
  pthread_setname_np(pthread_self(), "otl-ssh");
  while (!exit_loop_) iterate();
  finish_loop();
}

int Core::poll_timeout_ms(Clock::time_point now) const {
  auto next = now + std::chrono::milliseconds(1000);
  for (const auto& op : ops_) next = std::min(next, op.deadline);
  if (handshake_done_) {
    if (authenticated_) next = std::min(next, last_rx_ + options_.keepalive_interval * (probes_unanswered_ + 1));
    next = std::min(next, last_rx_ + options_.inactivity_timeout);
  }
  if (!handshake_done_ && session_) next = std::min(next, now + std::chrono::milliseconds(50));
  if (next <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms + 1, 1000));
}

void Core::iterate() {
  auto now = Clock::now();
  std::vector<pollfd> fds;
  fds.push_back({efd_, POLLIN, 0});
  int session_index = -1;
  if (session_ && fd_ >= 0 && !dead_) {
    short ev = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ev |= POLLOUT;
    session_index = static_cast<int>(fds.size());
    fds.push_back({fd_, ev, 0});
  }
  std::vector<int> pump_fds;
  for (auto& [fd, p] : pumps_) {
    short ev = p.wanted ? p.wanted() : POLLIN;
    fds.push_back({fd, ev, 0});
    pump_fds.push_back(fd);
  }
  bool have_work;
  {
    std::lock_guard lock(queue_mutex_);
    have_work = !queue_.empty();
  }
  int timeout = have_work ? 0 : poll_timeout_ms(now);
  int rc = ::poll(fds.data(), fds.size(), timeout);
  if (rc < 0 && errno != EINTR) {
    shut("poll failed: " + sys_error(errno), false);
  }
  if (fds[0].revents & POLLIN) {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(efd_, &v, sizeof v);
  }
  if (session_index >= 0 && fds[session_index].revents && handshake_done_ && event_) {
    wake_read_start_ = socket_counter_.in_bytes;
    for (int i = 0; i < kMaxDispatchPerWake && !dead_; ++i) {
      const auto before = socket_counter_.in_bytes;
      int r = ssh_event_dopoll(event_, 0);
      const auto got = socket_counter_.in_bytes - before;
      if (r != SSH_OK || wake_read_bytes() >= kReadBudgetPerWake || got == 0) break;
      // A dispatch that brought less than libssh's full read, with nothing left in the
      // read-ahead whose last socket read came up short, found the socket empty (a short
      // message, the common case of interactive traffic): one more poll would find nothing,
      // and what comes later wakes the loop's own poll. A bulk stream goes on draining, since
      // more may arrive while it is read.
      if (got < kLibsshReadBytes && read_ahead::drained(fd_)) break;
    }
  }
  for (std::size_t i = 0; i < pump_fds.size(); ++i) {
    auto& pfd = fds[fds.size() - pump_fds.size() + i];
    if (!pfd.revents) continue;
    auto it = pumps_.find(pump_fds[i]);
    if (it == pumps_.end() || !it->second.on_events) continue;
    auto on_events = it->second.on_events;
    (*on_events)(pfd.revents);
  }
  run_tasks();
  if (!dead_) step_ops();
  if (!dead_) service_channels();
  if (!dead_) keepalive_tick(Clock::now());
  if (!dead_ && handshake_done_ && session_ && !ssh_is_connected(session_)) {
    const char* e = ssh_get_error(session_);
    shut(std::string("SSH connection lost") + (e && *e ? std::string(": ") + e : std::string()), false);
  }
  if (dead_) exit_loop_ = true;
}

void Core::run_tasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue_mutex_);
    tasks.swap(queue_);
  }
  for (auto& t : tasks) t();
}

void Core::add_op(Op op) { ops_.push_back(std::move(op)); }

void Core::step_ops() {
  bool global_busy = probe_outstanding_;
  std::set<const void*> busy;
  auto now = Clock::now();
  // An op that ends frees its lane at once: the one queued behind it goes out in this pass,
  // not when the loop next wakes (which may be a second later: a terminal's shell request
  // waited that long behind its pty request's answer).
  auto free_lane = [&](const Op& op) {
    if (op.lane == Op::Lane::global) global_busy = probe_outstanding_;
    else if (op.lane == Op::Lane::channel) busy.erase(op.lane_key);
  };
  for (auto it = ops_.begin(); it != ops_.end() && !dead_;) {
    if (it->finished() && !it->abandoned()) {
      it = ops_.erase(it);
      continue;
    }
    if (it->lane == Op::Lane::global) {
      if (global_busy) {
        ++it;
        continue;
      }
      global_busy = true;
    } else if (it->lane == Op::Lane::channel) {
      if (!busy.insert(it->lane_key).second) {
        ++it;
        continue;
      }
    }
    if (it->abandoned()) {
      it->deadline = Clock::time_point::max();  // waits on the reply alone; the loop sleeps meanwhile
      // Asking about the pending request sends nothing; its reply, once in, is dropped here.
      if (int rc = ssh_channel_cancel_forward(session_, nullptr, 0); rc != SSH_AGAIN) {
        auto late = rc == SSH_OK ? std::move(it->on_late_grant) : nullptr;
        it = ops_.erase(it);
        global_busy = probe_outstanding_;  // the lane is free for the next request in this pass
        if (late) late();  // adds ops at the end; `it` stays valid
      } else {
        ++it;
      }
      continue;
    }
    if (now >= it->deadline) {
      it->fail(it->timeout_error);
      if (it->in_flight) {
        it->deadline = Clock::time_point::max();
        ++it;  // abandoned now: its reply is still to come
      } else {
        free_lane(*it);
        it = ops_.erase(it);
      }
      continue;
    }
    if (it->step()) {
      free_lane(*it);
      it = ops_.erase(it);
    } else {
      if (it->lane == Op::Lane::global) it->in_flight = true;
      ++it;
    }
  }
}

void Core::service_channels() {
  std::vector<std::shared_ptr<ChannelCore>> list;
  list.reserve(channels_.size());
  for (auto& [id, c] : channels_) list.push_back(c);
  // What a gathering consumer holds goes on before anything that came after it.
  auto flush_consumer = [](ChannelCore& c) {
    if (c.consumer_flush && !c.consumer_done && !c.consumer_flush()) c.consumer_done = true;
  };
  for (auto& cp : list) {
    auto& c = *cp;
    flush_consumer(c);
    if (!c.ch) continue;
    // Data left inside libssh while the queue was full. Every libssh read re-opens the
    // channel's window to its full size, whatever libssh still holds, so reading the held bytes
    // in room-sized pieces lets the peer send a whole window per piece: libssh's buffer then
    // grows until it refuses data (bytes lost) and fails. So once there is room, everything
    // libssh holds at that moment comes out in one pass (at most one window more than the
    // limit), and nothing is read while there is none. Each stream comes out whole and joined,
    // so a pass adds only a few pieces to the queue.
    if (c.starved) {
      std::size_t room = c.consumer ? (c.consumer_room ? c.consumer_room() : std::size_t(1))
                                    : (c.queued_bytes >= c.queue_limit || c.events.size() >= c.piece_limit
                                           ? 0
                                           : c.queue_limit - c.queued_bytes);
      if (room > 0) {
        c.starved = false;
        char buf[65536];
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
          if (!c.ch) break;
          // What libssh holds now (the poll handles packets first only when it holds none).
          int held = ssh_channel_poll(c.ch, is_stderr);
          std::size_t left = held > 0 ? static_cast<std::size_t>(held) : 0;
          while (left > 0 && c.ch) {
            int n = ssh_channel_read_nonblocking(c.ch, buf, static_cast<uint32_t>(std::min(left, sizeof buf)), is_stderr);
            if (n <= 0) break;
            left -= std::min(left, static_cast<std::size_t>(n));
            if (c.consumer) {
              c.consumer(buf, static_cast<std::size_t>(n), is_stderr != 0);
            } else {
              queue_data(c, is_stderr ? ChannelEvent::Kind::extended_data : ChannelEvent::Kind::data, buf,
                         static_cast<std::size_t>(n));
            }
          }
        }
      }
    }
    flush_consumer(c);
    if (!c.ch) continue;
    if (!c.starved && !c.tail.empty()) {
      for (auto& ev : c.tail) c.events.push_back(std::move(ev));
      c.tail.clear();
    }
    if (c.consumer && c.remote_eof && !c.starved && !c.eof_notified) {
      c.eof_notified = true;
      if (c.on_eof) notify(c.on_eof);
    }
    if (c.remote_closed && !c.starved && c.tail.empty() && c.open.load()) {
      c.open = false;
      c.events.push_back(closed_event());
      for (auto& [end, p] : c.writes) p.set(make_error(ErrorKind::closed, "SSH channel closed"));
      c.writes.clear();
    }
    flush_channel(c);
    deliver_reader(c);
    if (c.consumer && !c.open.load() && !c.ended_notified) {
      c.ended_notified = true;
      if (c.on_end) notify(c.on_end);
    }
  }
}

void Core::attach_consumer(ChannelCore& c, std::function<void(const char*, std::size_t, bool)> consumer,
                           std::function<std::size_t()> room) {
  c.consumer = std::move(consumer);
  c.consumer_room = std::move(room);
  std::deque<ChannelEvent> kept;
  for (auto& ev : c.events) {
    if (ev.kind == ChannelEvent::Kind::data || ev.kind == ChannelEvent::Kind::extended_data) {
      c.consumer(ev.data.data(), ev.data.size(), ev.kind == ChannelEvent::Kind::extended_data);
    } else {
      kept.push_back(std::move(ev));
    }
  }
  c.events = std::move(kept);
  c.queued_bytes = 0;
  if (c.starved) post([] {});  // the rest, still inside the library, comes on the next pass
}

void Core::flush_channel(ChannelCore& c) {
  if (!c.ch || !c.open.load() || c.out_bytes == 0) return;
  bool progressed = false;
  while (!c.out.empty()) {
    const auto& front = c.out.front();
    std::size_t len = std::min(front.size() - c.out_offset, kWriteSlice);
    int n = ssh_channel_write(c.ch, front.data() + c.out_offset, static_cast<uint32_t>(len));
    if (n < 0) {
      auto e = session_error(ErrorKind::failed, "SSH channel write failed");
      for (auto& [end, p] : c.writes) p.set(e);
      c.writes.clear();
      c.out.clear();
      c.out_offset = 0;
      c.out_bytes = 0;
      return;
    }
    if (n == 0) break;
    c.out_offset += static_cast<std::size_t>(n);
    c.out_bytes -= static_cast<std::size_t>(n);
    c.written_total += static_cast<std::uint64_t>(n);
    progressed = true;
    if (c.out_offset == front.size()) {
      c.out.pop_front();
      c.out_offset = 0;
    }
    if (static_cast<std::size_t>(n) < len) break;
  }
  while (!c.writes.empty() && c.writes.front().first <= c.written_total) {
    c.writes.front().second.set({});
    c.writes.pop_front();
  }
  if (progressed && c.on_writable) c.on_writable();
}

void Core::channel_write(ChannelCore& c, std::string_view data) {
  if (data.empty()) return;
  // Small writes (SFTP requests, pumped pieces) share a chunk; a chunk is never grown past this.
  if (!c.out.empty() && c.out.back().size() + data.size() <= kJoinedChunk) {
    c.out.back().append(data.data(), data.size());
  } else {
    c.out.emplace_back(data);
  }
  c.out_bytes += data.size();
  c.queued_total += data.size();
}

void Core::channel_write(ChannelCore& c, std::string&& data) {
  if (data.size() < kJoinedChunk) {
    channel_write(c, std::string_view(data));
    return;
  }
  c.out_bytes += data.size();
  c.queued_total += data.size();
  c.out.push_back(std::move(data));
}

void Core::deliver_reader(ChannelCore& c) {
  if (!c.reader.valid() || c.reader.done()) return;
  std::vector<ChannelEvent> batch;
  if (c.events.empty() && c.consumer_done && !c.consumer_done_told) {
    c.consumer_done_told = true;
    auto r = c.reader;
    c.reader = {};
    r.set(std::move(batch));
    return;
  }
  if (c.events.empty()) {
    if (c.open.load() || !c.closed_delivered) return;
    batch.push_back(closed_event());
  }
  bool took_data = false;
  std::size_t budget = std::max<std::size_t>(c.reader_total, 1);
  while (!c.events.empty() && batch.size() < c.reader_events) {
    auto& front = c.events.front();
    ChannelEvent out;
    if (front.kind == ChannelEvent::Kind::data || front.kind == ChannelEvent::Kind::extended_data) {
      if (budget == 0) break;
      std::size_t avail = front.data.size() - c.front_offset;
      // A whole-piece reader cuts a piece only when it alone is more than the answer's bound;
      // otherwise the piece waits whole for the next answer, to be moved rather than copied.
      if (c.reader_whole && took_data && avail > budget) break;
      std::size_t n = std::min({avail, std::max<std::size_t>(c.reader_max, 1), budget});
      budget -= n;
      if (front.kind == ChannelEvent::Kind::data) c.bulk_data = front.data.size() >= kQueuedPiece / 4;
      if (c.front_offset == 0 && n == avail) {
        out.kind = front.kind;
        out.data = std::move(front.data);
      } else {
        out.kind = front.kind;
        out.data.assign(front.data, c.front_offset, n);
      }
      if (n == avail) {
        c.events.pop_front();
        c.front_offset = 0;
      } else {
        c.front_offset += n;
      }
      c.queued_bytes -= std::min(c.queued_bytes, n);
      took_data = true;
      c.sink_idle = false;  // the relay writes these itself: nothing may pass them
      batch.push_back(std::move(out));
    } else {
      out = std::move(front);
      c.events.pop_front();
      c.front_offset = 0;
      bool closed = out.kind == ChannelEvent::Kind::closed;
      batch.push_back(std::move(out));
      if (closed) {
        c.closed_delivered = true;
        break;
      }
    }
  }
  if (took_data && c.starved) post([] {});  // the refill happens on the next pass
  auto r = c.reader;
  c.reader = {};
  r.set(std::move(batch));
}

std::shared_ptr<Channel> Core::adopt_channel(ssh_channel ch) {
  auto c = std::make_shared<ChannelCore>();
  c->id = next_channel_id_++;
  c->core = this;
  c->ch = ch;
  c->queue_limit = options_.channel_queue_bytes;
  c->piece_limit = std::max<std::size_t>(options_.channel_queue_pieces, 1);
  c->open = true;
  ssh_callbacks_init(&c->cbs);
  c->cbs.userdata = c.get();
  c->cbs.channel_data_function = on_channel_data;
  c->cbs.channel_eof_function = on_channel_eof;
  c->cbs.channel_close_function = on_channel_close;
  c->cbs.channel_exit_status_function = on_channel_exit_status;
  c->cbs.channel_exit_signal_function = on_channel_exit_signal;
  ssh_set_channel_callbacks(ch, &c->cbs);
  channels_[c->id] = c;
  return std::make_shared<Channel>(shared_from_this(), c);
}

void Core::release_channel(const std::shared_ptr<ChannelCore>& c, bool send_close) {
  if (c->ch) {
    ssh_remove_channel_callbacks(c->ch, &c->cbs);
    if (send_close && !dead_ && session_) {
      if (ssh_channel_is_open(c->ch)) ssh_channel_close(c->ch);
      ssh_channel_free(c->ch);
    }
    c->ch = nullptr;
  }
  c->open = false;
  c->close_sink();
  for (auto& [end, p] : c->writes) p.set(make_error(ErrorKind::closed, "SSH channel closed"));
  c->writes.clear();
  if (c->reader.valid()) {
    auto r = c->reader;
    c->reader = {};
    r.set(std::vector<ChannelEvent>{closed_event()});
  }
  if (!c->ended_notified) {
    c->ended_notified = true;
    if (c->on_end) notify(c->on_end);
  }
  channels_.erase(c->id);
}

Error Core::session_error(ErrorKind kind, const std::string& what) const {
  std::string text = what;
  if (session_) {
    const char* e = ssh_get_error(session_);
    if (e && *e) text = e;
  }
  return make_error(kind, text);
}

void Core::register_pump_fd(int fd, std::function<void(short)> on_events, std::function<short()> wanted) {
  pumps_[fd] = PumpFd{std::make_shared<std::function<void(short)>>(std::move(on_events)), std::move(wanted)};
}

void Core::unregister_pump_fd(int fd) { pumps_.erase(fd); }

void Core::keepalive_tick(Clock::time_point now) {
  if (!handshake_done_ || !session_) return;
  if (socket_counter_.in_bytes != last_socket_bytes_) {
    last_socket_bytes_ = socket_counter_.in_bytes;
    last_rx_ = now;
    probes_unanswered_ = 0;
  }
  if (probe_outstanding_) {
    // The probe is a global request with want-reply; asking libssh about a pending global
    // request neither sends anything nor loses the answer, and tells when it arrived.
    int rc = ssh_channel_cancel_forward(session_, nullptr, 0);
    if (rc != SSH_AGAIN) {
      probe_outstanding_ = false;
      last_rx_ = now;
      probes_unanswered_ = 0;
    }
  }
  if (now - last_rx_ >= options_.inactivity_timeout) {
    shut("SSH connection timed out: nothing received for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.inactivity_timeout).count()) + " s",
         false);
    return;
  }
  if (!authenticated_) return;
  auto idle = now - last_rx_;
  auto due = static_cast<int>(idle / options_.keepalive_interval);
  if (due > probes_unanswered_) {
    if (probes_unanswered_ >= options_.keepalive_max) {
      shut("SSH keepalive: the server did not answer " + std::to_string(options_.keepalive_max) + " probes", false);
      return;
    }
    probes_unanswered_ = due;
    bool global_op_waiting =
        std::any_of(ops_.begin(), ops_.end(), [](const Op& op) { return op.lane == Op::Lane::global && (!op.finished() || op.abandoned()); });
    if (!probe_outstanding_ && !global_op_waiting) {
      ssh_send_keepalive(session_);
      probe_outstanding_ = true;
    }
  }
}

void Core::shut(std::string why, bool send_disconnect) {
  if (dead_) return;
  dead_ = true;
  dead_flag = true;
  {
    std::lock_guard lock(reason_mutex);
    reason = why.empty() ? "SSH connection closed" : why;
  }
  if (session_ && handshake_done_ && send_disconnect) {
    ssh_blocking_flush(session_, 500);
  }
  want_disconnect_ = send_disconnect;
}

void Core::finish_loop() {
  std::string why;
  {
    std::lock_guard lock(reason_mutex);
    why = reason.empty() ? "SSH connection closed" : reason;
  }
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
  }
  run_tasks();  // tasks posted before the stop; their operations fail below
  auto closed = make_error(ErrorKind::closed, why);
  auto ops = std::move(ops_);
  ops_.clear();
  for (auto& op : ops) {
    if (!op.finished()) op.fail(closed);
  }
  auto chans = channels_;
  for (auto& [id, c] : chans) {
    if (c->ch) ssh_remove_channel_callbacks(c->ch, &c->cbs);
    c->ch = nullptr;  // freed with the session
    c->open = false;
    c->close_sink();
    for (auto& [end, p] : c->writes) p.set(closed);
    c->writes.clear();
    if (c->reader.valid()) {
      auto r = c->reader;
      c->reader = {};
      r.set(std::vector<ChannelEvent>{closed_event()});
    }
    c->closed_delivered = true;
    if (!c->ended_notified) {
      c->ended_notified = true;
      if (c->on_end) notify(c->on_end);
    }
  }
  channels_.clear();
  pumps_.clear();
  if (session_) {
    if (want_disconnect_ && handshake_done_) ssh_disconnect(session_);
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  read_ahead::remove(fd_);  // the bytes it still holds go with the session
  // A second close of a socket libssh already closed would close whatever descriptor another
  // thread has opened under the same number meanwhile.
  if (fd_ >= 0 && !fd_owned_by_session_) ::close(fd_);
  fd_ = -1;
  for (auto& f : end_hooks_) f();
  end_hooks_.clear();
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(reason_mutex);
    closed_flag = true;
    waiters.swap(close_waiters);
  }
  for (auto& w : waiters) w();
}

int Core::on_message(ssh_session, ssh_message msg, void* user) {
  auto* core = static_cast<Core*>(user);
  if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP) {
    ForwardedTcpip info;
    const char* dst = ssh_message_channel_request_open_destination(msg);
    const char* org = ssh_message_channel_request_open_originator(msg);
    info.connected_address = dst ? dst : "";
    info.connected_port = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg));
    info.originator_address = org ? org : "";
    info.originator_port = static_cast<std::uint32_t>(ssh_message_channel_request_open_originator_port(msg));
    ForwardedTcpipDecision d;
    if (core->handler_) d = core->handler_->on_forwarded_tcpip(info);
    if (!d.on_accepted) return 1;  // libssh's default reply: open failure
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (!ch) return 0;
    auto channel = core->adopt_channel(ch);
    d.on_accepted(std::move(channel));
    return 0;
  }
  return 1;
}

}  // namespace otl::ssh::detail
