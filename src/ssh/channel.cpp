/*
 * Turns channel operations into work for the connection's loop, which alone drives libssh. The
 * closures share ownership of the core and the channel's state, so they can run after the handle
 * is gone, and they check that state when they run, as the channel may have ended since the call.
 * Requests become ops that are stepped until libssh stops answering SSH_AGAIN, a read parks its
 * promise in the state for the core to fill, and a write completes by how much is still unsent.
 */
#include "otl/ssh/channel.hpp"

#include "core.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>

namespace otl::ssh {

using detail::ChannelCore;
using detail::Clock;
using detail::Core;
using detail::Op;
using detail::Promise;

namespace {

// The answer of a finished channel request: a refusal while everything is still up is the
// server's "no"; otherwise the channel or connection is gone.
Error request_error(Core& core, ChannelCore& c, const char* what) {
  if (core.dead() || !c.ch || !c.open.load() || !ssh_is_connected(core.session())) {
    return make_error(ErrorKind::closed, "SSH channel closed");
  }
  return core.session_error(ErrorKind::denied, what);
}

// Runs a libssh channel request (answering SSH_AGAIN until the reply) in the channel's lane.
asio::awaitable<Expected<void>> channel_request(std::shared_ptr<Core> core, std::shared_ptr<ChannelCore> c,
                                                std::function<int(ssh_channel)> call, const char* what) {
  return core->call<void>([core, c, call = std::move(call), what](Promise<void> p) {
    if (!c->ch || !c->open.load()) {
      p.set(make_error(ErrorKind::closed, "SSH channel closed"));
      return;
    }
    auto step = [core, c, call, what, p]() -> bool {
      // Checked again at each step: the channel can end while the op waits for its lane or for the
      // reply.
      if (!c->ch || !c->open.load()) {
        p.set(make_error(ErrorKind::closed, "SSH channel closed"));
        return true;
      }
      int rc = call(c->ch);
      // The op stays queued, and the next call with the same arguments carries on with the request
      // under way.
      if (rc == SSH_AGAIN) return false;
      if (rc == SSH_OK) {
        p.set({});
      } else {
        p.set(request_error(*core, *c, what));
      }
      return true;
    };
    // The time-out counts from when the loop takes the request, not from the caller's call.
    core->add_op(p, step, Clock::now() + core->options().request_timeout,
                 make_error(ErrorKind::timeout, std::string(what) + ": no answer from the server"), {}, Op::Lane::channel,
                 c.get());
  });
}

}  // namespace

Channel::Channel(std::shared_ptr<Core> core, std::shared_ptr<ChannelCore> state)
    : core_(std::move(core)), state_(std::move(state)), id_(state_->id) {}

Channel::~Channel() { close_now(); }

// Returns without waiting for the release. The destructor calls it too, so the closure skips a
// channel that is already released and no longer open.
void Channel::close_now() {
  auto core = core_;
  auto c = state_;
  core->post([core, c] {
    if (c->ch || c->open.load()) core->release_channel(c, true);
  });
}

bool Channel::is_open() const { return state_->open.load(); }

asio::awaitable<Expected<ChannelEvent>> Channel::read(std::size_t max_bytes) {
  // Taking the front relies on a successful batch holding at least one event.
  auto batch = co_await read_some(max_bytes, 1);
  if (!batch) co_return batch.error();
  co_return std::move(batch->front());
}

asio::awaitable<Expected<std::vector<ChannelEvent>>> Channel::read_some(std::size_t max_bytes, std::size_t max_events) {
  // A max_events of 0 counts as 1; the total size is left unbounded.
  return read_batch(ReadShape{max_bytes, std::max<std::size_t>(max_events, 1), SIZE_MAX, false, false});
}

asio::awaitable<Expected<std::vector<ChannelEvent>>> Channel::read_queued(std::size_t max_bytes) {
  // max_bytes caps both a single event and the whole batch, while the number of events is open.
  return read_batch(ReadShape{max_bytes, SIZE_MAX, max_bytes, true, false});
}

asio::awaitable<Expected<std::vector<ChannelEvent>>> Channel::read_queued(std::size_t max_bytes, bool socket_idle) {
  return read_batch(ReadShape{max_bytes, SIZE_MAX, max_bytes, true, socket_idle});
}

void Channel::write_direct_to(int fd, std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;  // the relay writes everything itself
  auto core = core_;
  auto c = state_;
  auto sink = std::make_shared<detail::OwnedFd>(own);
  core->post([c, sink, counter = std::move(counter)]() mutable {
    // A channel already gone (or given a socket at its open) drops the duplicate.
    if (!c->ch || c->sink_fd >= 0) return;
    // The state owns the descriptor from here. sink_idle is left alone: a later read has to say
    // that the socket is idle.
    c->sink_fd = sink->release();
    c->sink_counter = std::move(counter);
  });
}

// Incoming data gathers in `pending`, and `consumer_flush` hands it on, so several small packets
// can reach the taker as one string. `room` asks the taker first whether it can take more.
void Channel::deliver_data_to(DataTaker taker) {
  // The taker's state, on the loop but for `waiting`, which a wake clears from any thread.
  struct Taking {
    DataTaker taker;
    std::string pending;
    // A yes holds until the next flush, so the taker is not asked again for each packet.
    bool room_this_pass = false;
    bool done = false;
    std::atomic<bool> waiting{false};
  };
  auto t = std::make_shared<Taking>();
  t->taker = std::move(taker);
  auto core = core_;
  auto c = state_;
  core->post([core, c, t] {
    if (!c->ch) return;
    // The taker may keep its wake for long, and the wake must not keep the core alive.
    std::weak_ptr<detail::Core> weak = core;
    auto room = [t, weak]() -> std::size_t {
      if (t->done) return 0;
      if (t->room_this_pass) return SIZE_MAX;
      // Set before the taker is asked: a wake may fire on another thread before the "no" returns,
      // and setting the flag afterwards would overwrite its clear and stall the channel. While it
      // is set, the taker is not asked again.
      if (t->waiting.exchange(true)) return 0;
      // A wake comes only after a "no": the next pass asks again.
      bool now = t->taker.room([t, weak] {
        t->waiting.store(false);
        // The empty post only rouses the loop, so that it asks for room again.
        if (auto core = weak.lock()) core->post([] {});
      });
      if (!now) return 0;
      t->waiting.store(false);
      t->room_this_pass = true;
      return SIZE_MAX;
    };
    c->consumer_flush = [t] {
      t->room_this_pass = false;
      if (t->done || t->pending.empty()) return !t->done;
      std::string all = std::move(t->pending);
      // A moved-from string has unspecified content, so it is reset before the next append.
      t->pending = {};
      // A `most` of 0 would keep the loop below from advancing.
      const std::size_t most = std::max<std::size_t>(t->taker.most, 1);
      if (all.size() <= most) {
        t->done = !t->taker.take(std::move(all));
        return !t->done;
      }
      // 10 bytes with a `most` of 4 go out as 4, 4 and 2. A refusal on the way ends delivery, and
      // the rest is dropped.
      for (std::size_t at = 0; at < all.size() && !t->done; at += most) {
        t->done = !t->taker.take(all.substr(at, most));
      }
      return !t->done;
    };
    // Attached last, since data may already be waiting and needs the flush in place. The stderr
    // flag is ignored, so both streams share one buffer.
    core->attach_consumer(
        *c, [t](const char* d, std::size_t n, bool) { t->pending.append(d, n); }, std::move(room));
  });
}

asio::awaitable<Expected<std::vector<ChannelEvent>>> Channel::read_batch(ReadShape shape) {
  auto core = core_;
  auto c = state_;
  auto fn = [core, c, shape](Promise<std::vector<ChannelEvent>> p) {
    // The state has room for one reader; a second would overwrite the first one's promise.
    if (c->reader.valid() && !c->reader.done()) {
      p.set(make_error(ErrorKind::failed, "another read of this channel is outstanding"));
      return;
    }
    // Events still queued are read out before the end is reported.
    if (!c->ch && c->events.empty()) {
      p.set(std::vector<ChannelEvent>{detail::closed_event()});
      return;
    }
    c->reader = p;
    c->reader_max = shape.event_bytes;
    c->reader_events = shape.events;
    c->reader_total = shape.total_bytes;
    c->reader_whole = shape.whole;
    // Set anew by each read, so a read that does not vouch for an idle socket withdraws the
    // earlier word.
    c->sink_idle = shape.socket_idle && c->sink_fd >= 0;
    p.on_cancel([c] {
      c->reader = {};
      c->sink_idle = false;
    });
    core->deliver_reader(*c);
  };
  auto r = co_await core->call<std::vector<ChannelEvent>>(std::move(fn));
  // The end of the channel reaches readers as an event, whichever way it was found.
  if (!r && r.error().kind == ErrorKind::closed) co_return std::vector<ChannelEvent>{detail::closed_event()};
  co_return r;
}

asio::awaitable<Expected<void>> Channel::write(std::string data) {
  auto core = core_;
  auto c = state_;
  return core->call<void>([core, c, data = std::move(data)](Promise<void> p) mutable {
    if (!c->ch || !c->open.load()) {
      p.set(make_error(ErrorKind::closed, "SSH channel closed"));
      return;
    }
    if (c->local_eof) {
      p.set(make_error(ErrorKind::failed, "SSH channel write after end-of-file"));
      return;
    }
    if (data.empty()) {
      p.set({});
      return;
    }
    core->channel_write(*c, std::move(data));
    // Done once no more than the write buffer is left unsent (so the next write can be on its
    // way while the window takes this one).
    auto limit = core->options().channel_write_buffer;
    // With a limit of 100, a queued_total of 250 gives the mark 150, and 80 gives 0, where the
    // unsigned subtraction would wrap. The promise is stored before the flush so that the flush
    // can complete it.
    c->writes.emplace_back(c->queued_total > limit ? c->queued_total - limit : 0, p);
    core->flush_channel(*c);
  });
}

asio::awaitable<Expected<void>> Channel::send_eof() {
  auto core = core_;
  auto c = state_;
  return core->call<void>([core, c](Promise<void> p) {
    auto step = [core, c, p]() -> bool {
      if (!c->ch || !c->open.load()) {
        p.set(make_error(ErrorKind::closed, "SSH channel closed"));
        return true;
      }
      if (c->out_bytes > 0) return false;  // earlier writes first
      // Set only once the buffer is empty, so writes made while this op waits still go out ahead
      // of the end. A second send_eof succeeds without sending another.
      if (!c->local_eof) {
        c->local_eof = true;
        if (ssh_channel_send_eof(c->ch) != SSH_OK) {
          p.set(request_error(*core, *c, "SSH channel end-of-file failed"));
          return true;
        }
      }
      p.set({});
      return true;
    };
    // No deadline: how long earlier writes take depends on the window the peer grants.
    core->add_op(p, step, Clock::time_point::max(), Error{}, {}, Op::Lane::channel, c.get());
  });
}

asio::awaitable<Expected<void>> Channel::exec(std::string command) {
  return channel_request(core_, state_, [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); },
                         "exec request refused");
}

asio::awaitable<Expected<void>> Channel::request_pty(PtyRequest pty) {
  return channel_request(core_, state_,
                         [pty](ssh_channel ch) {
                           return ssh_channel_request_pty_size(ch, pty.term.c_str(), static_cast<int>(pty.cols),
                                                               static_cast<int>(pty.rows));
                         },
                         "pty request refused");
}

asio::awaitable<Expected<void>> Channel::shell() {
  return channel_request(core_, state_, [](ssh_channel ch) { return ssh_channel_request_shell(ch); },
                         "shell request refused");
}

asio::awaitable<Expected<void>> Channel::subsystem(std::string name) {
  return channel_request(core_, state_,
                         [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
                         "subsystem request refused");
}

// Servers commonly accept only listed variables, so a denial here is ordinary and leaves the
// channel usable.
asio::awaitable<Expected<void>> Channel::set_env(std::string name, std::string value) {
  return channel_request(core_, state_,
                         [name, value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); },
                         "env request refused");
}

// The protocol has no reply to this message, so success means it was sent, not that the server
// acted on it.
asio::awaitable<Expected<void>> Channel::window_change(std::uint32_t cols, std::uint32_t rows) {
  return channel_request(core_, state_,
                         [cols, rows](ssh_channel ch) {
                           return ssh_channel_change_pty_size(ch, static_cast<int>(cols), static_cast<int>(rows));
                         },
                         "window change failed");
}

// The protocol names signals without the "SIG" prefix, as in "TERM".
asio::awaitable<Expected<void>> Channel::signal(std::string name) {
  return channel_request(core_, state_,
                         [name](ssh_channel ch) { return ssh_channel_request_send_signal(ch, name.c_str()); },
                         "signal request failed");
}

// Unlike close_now(), completes after the loop has released the channel, and succeeds if it was
// already gone.
asio::awaitable<Expected<void>> Channel::close() {
  auto core = core_;
  auto c = state_;
  return core->call<void>([core, c](Promise<void> p) {
    if (c->ch || c->open.load()) core->release_channel(c, true);
    p.set({});
  });
}

}  // namespace otl::ssh
