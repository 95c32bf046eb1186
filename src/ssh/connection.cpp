#include "otl/ssh/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

#include <asio/use_awaitable.hpp>

#include "core.hpp"
#include "otl/core/text.hpp"
#include "otl/ssh/key_text.hpp"

namespace otl::ssh {

using detail::ChannelCore;
using detail::Clock;
using detail::Core;
using detail::Op;
using detail::Promise;

namespace {

constexpr std::size_t kPumpBuffer = 4 * 1024 * 1024;

// The previous hop's side of a jump: the direct-tcpip channel's data goes into one end of a
// socketpair, whose other end is the next connection's transport, and back. Runs on the
// previous hop's I/O thread.
struct TunnelPump {
  int fd = -1;
  std::string to_fd;
  std::size_t to_fd_offset = 0;
  bool fd_closed = false;
  bool eof_pending = false;  // the peer ended its data: pass that on once the buffer is out
  std::shared_ptr<Channel> channel;  // keeps the channel while the pump runs

  std::size_t pending() const { return to_fd.size() - to_fd_offset; }

  void write_fd(const char* data, std::size_t n) {
    if (fd_closed) return;
    if (pending() == 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w < 0) w = 0;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    if (n > 0) to_fd.append(data, n);
  }

  void flush_fd() {
    while (pending() > 0) {
      ssize_t w = ::send(fd, to_fd.data() + to_fd_offset, pending(), MSG_NOSIGNAL);
      if (w <= 0) break;
      to_fd_offset += static_cast<std::size_t>(w);
    }
    if (pending() == 0) {
      to_fd.clear();
      to_fd_offset = 0;
      pass_eof();
    }
  }

  // The next hop's transport reads end-of-file, so a target whose server went away is seen
  // as gone instead of waiting on a half-closed channel.
  void pass_eof() {
    if (eof_pending && !fd_closed && pending() == 0) {
      ::shutdown(fd, SHUT_WR);
      eof_pending = false;
    }
  }
};

void start_tunnel_pump(const std::shared_ptr<Core>& core, std::shared_ptr<Channel> channel, int fd) {
  auto c = channel->state();
  if (!c->ch || !c->open.load()) {
    ::close(fd);
    return;
  }
  auto pump = std::make_shared<TunnelPump>();
  pump->fd = fd;
  pump->channel = std::move(channel);
  std::weak_ptr<TunnelPump> weak = pump;
  Core* raw = core.get();
  auto finish = [raw, weak, c] {
    auto p = weak.lock();
    if (!p || p->fd < 0) return;
    raw->unregister_pump_fd(p->fd);
    ::close(p->fd);
    p->fd = -1;
    p->fd_closed = true;
    c->consumer = nullptr;
    c->consumer_room = nullptr;
    c->on_end = nullptr;
    c->on_eof = nullptr;
    c->on_writable = nullptr;
    auto keep = std::move(p->channel);
    if (c->ch) raw->release_channel(c, true);
  };
  c->on_end = finish;
  c->on_eof = [weak] {
    auto p = weak.lock();
    if (!p) return;
    p->eof_pending = true;
    p->pass_eof();
  };
  raw->register_pump_fd(
      fd,
      [raw, weak, c, finish](short revents) {
        auto p = weak.lock();
        if (!p) return;
        if (revents & POLLOUT) p->flush_fd();
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[256 * 1024];
          while (c->out_bytes < kPumpBuffer) {
            ssize_t n = ::recv(p->fd, buf, sizeof buf, 0);
            if (n > 0) {
              raw->channel_write(*c, std::string_view(buf, static_cast<std::size_t>(n)));
              continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
              finish();  // the next hop's connection ended
            }
            break;
          }
        }
      },
      [weak, c] {
        auto p = weak.lock();
        short ev = 0;
        if (!p) return ev;
        if (c->out_bytes < kPumpBuffer) ev |= POLLIN;
        if (p->pending() > 0) ev |= POLLOUT;
        return ev;
      });
  // Last: the server's banner may already wait in the channel.
  raw->attach_consumer(
      *c, [pump](const char* d, std::size_t n, bool is_stderr) {
        if (!is_stderr) pump->write_fd(d, n);
      },
      [weak] {
        auto p = weak.lock();
        if (!p) return std::size_t(0);
        return p->pending() >= kPumpBuffer ? std::size_t(0) : kPumpBuffer - p->pending();
      });
}

}  // namespace

// ---- PrivateKey ----

PrivateKey::~PrivateKey() {
  if (key_) ssh_key_free(static_cast<ssh_key>(key_));
}

Expected<std::shared_ptr<PrivateKey>> PrivateKey::import(const std::string& text, const std::string& passphrase) {
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr,
                                         nullptr, &key);
  if (rc != SSH_OK || !key) return make_error(ErrorKind::failed, "could not decode the private key");
  return std::shared_ptr<PrivateKey>(new PrivateKey(key));
}

bool PrivateKey::is_encrypted(const std::string& text) {
  // PEM keys say so in their headers; an openssh-key-v1 container names its cipher.
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos ||
      text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos) {
    return true;
  }
  auto cipher = openssh_key_cipher(text);
  return cipher && *cipher != "none";
}

std::string PrivateKey::type_name() const {
  const char* t = ssh_key_type_to_char(ssh_key_type(static_cast<ssh_key>(key_)));
  return t ? t : "";
}

// ---- Connection ----

std::shared_ptr<Connection> Connection::create(asio::any_io_executor executor, std::shared_ptr<ConnectionHandler> handler,
                                               ConnectionOptions options) {
  auto core = std::make_shared<Core>(executor, std::move(handler), std::move(options));
  core->start();
  return std::shared_ptr<Connection>(new Connection(std::move(executor), std::move(core)));
}

std::shared_ptr<Connection> Connection::create(asio::any_io_executor executor, std::shared_ptr<ConnectionHandler> handler) {
  return create(std::move(executor), std::move(handler), ConnectionOptions{});
}

void Connection::close() { close(std::string()); }

bool end_all_connections(std::chrono::steady_clock::time_point deadline) { return detail::end_all_loops(deadline); }

Connection::Connection(asio::any_io_executor executor, std::shared_ptr<Core> core)
    : executor_(std::move(executor)), core_(std::move(core)) {}

Connection::~Connection() { close("SSH connection handle released"); }

asio::awaitable<Expected<void>> Connection::connect(std::string host, std::uint16_t port) {
  auto core = core_;
  return core->call<void>([core, host = std::move(host), port](Promise<void> p) {
    if (core->session() || core->dead()) {
      p.set(make_error(ErrorKind::failed, "connection already used"));
      return;
    }
    core->begin_tcp_connect(host, port, p);
  });
}

asio::awaitable<Expected<void>> Connection::connect_through(std::shared_ptr<Channel> tunnel) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp) != 0) {
    return detail::ready<void>(make_error(ErrorKind::failed, std::string("socketpair: ") + std::strerror(errno)));
  }
  int size = 4 * 1024 * 1024;
  for (int fd : sp) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  auto prev = tunnel->core();
  prev->post([prev, tunnel, fd = sp[1]]() mutable { start_tunnel_pump(prev, std::move(tunnel), fd); });
  auto core = core_;
  int mine = sp[0];
  return core->call<void>([core, mine](Promise<void> p) {
    if (core->session() || core->dead()) {
      ::close(mine);
      p.set(make_error(ErrorKind::failed, "connection already used"));
      return;
    }
    core->begin_handshake(mine, "tunnel", p, Clock::now() + core->options().step_timeout);
  });
}

namespace {

// How long an abandoned open may wait for the server's answer before its channel is dropped.
constexpr auto kAbandonedOpenBound = std::chrono::minutes(5);

// [loop] Drives an open its caller no longer waits for to the server's answer, then frees the
// channel: libssh closes one that opened, so none is left open on the server.
void finish_abandoned_open(const std::shared_ptr<Core>& core, ssh_channel ch, std::function<int(ssh_channel)> open) {
  auto left = std::make_shared<ssh_channel>(ch);
  auto drop = [left] {
    if (*left) ssh_channel_free(std::exchange(*left, nullptr));
  };
  Op op;
  op.step = [left, open, drop] {
    if (open(*left) == SSH_AGAIN) return false;
    drop();
    return true;
  };
  op.fail = [drop](const Error&) { drop(); };
  op.finished = [left] { return *left == nullptr; };
  op.deadline = Clock::now() + kAbandonedOpenBound;
  core->add_op(std::move(op));
}

// `deadline` unset: the connection's request time-out from when the loop takes the open.
asio::awaitable<Expected<std::shared_ptr<Channel>>> open_channel(std::shared_ptr<Core> core,
                                                                 std::function<int(ssh_channel)> open, const char* what,
                                                                 std::optional<Clock::time_point> deadline = std::nullopt,
                                                                 std::string first_data = {},
                                                                 std::shared_ptr<detail::OwnedFd> sink = nullptr,
                                                                 std::shared_ptr<std::atomic<std::uint64_t>> sink_counter = nullptr) {
  auto first = std::make_shared<std::string>(std::move(first_data));
  return core->call<std::shared_ptr<Channel>>([core, open, what, deadline, first, sink, sink_counter](
                                                  Promise<std::shared_ptr<Channel>> p) {
    if (!core->connected() || core->dead()) {
      p.set(make_error(ErrorKind::closed, "SSH connection is not established"));
      return;
    }
    ssh_channel ch = ssh_channel_new(core->session());
    if (!ch) {
      p.set(core->session_error(ErrorKind::failed, what));
      return;
    }
    auto holder = std::make_shared<ssh_channel>(ch);
    auto sent = std::make_shared<bool>(false);
    // Given up (timed out or cancelled) after the request went out: the server may still
    // confirm it, so the open runs on to its answer and a channel that opened is closed.
    auto cleanup = [core, open, holder, sent] {
      if (!*holder) return;
      if (*sent && !core->dead()) {
        finish_abandoned_open(core, std::exchange(*holder, nullptr), open);
      } else {
        ssh_channel_free(std::exchange(*holder, nullptr));
      }
    };
    auto step = [core, open, holder, sent, p, what, first, sink, sink_counter]() -> bool {
      *sent = true;
      int rc = open(*holder);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        auto e = core->session_error(ErrorKind::refused, what);
        if (!ssh_is_connected(core->session())) e.kind = ErrorKind::closed;
        e.code = detail::open_failure_code(e.message);
        ssh_channel_free(*holder);
        *holder = nullptr;
        p.set(std::move(e));
        return true;
      }
      ssh_channel ch = *holder;
      *holder = nullptr;
      auto channel = core->adopt_channel(ch);
      if (sink && sink->fd >= 0) {
        // Nothing has been written to the socket yet: small replies may go to it from here.
        auto& c = *channel->state();
        c.sink_fd = sink->release();
        c.sink_idle = true;
        c.sink_counter = sink_counter;
      }
      if (!first->empty()) {
        // Out now, not after a trip to the caller's thread and back.
        core->channel_write(*channel->state(), std::move(*first));
        core->flush_channel(*channel->state());
      }
      p.set(std::move(channel));
      return true;
    };
    core->add_op(p, step, deadline.value_or(Clock::now() + core->options().request_timeout),
                 make_error(ErrorKind::timeout, "channel open: no answer from the server"), cleanup);
  });
}

std::function<int(ssh_channel)> direct_tcpip_open(std::string host, std::uint16_t port, std::string originator_address,
                                                  std::uint16_t originator_port) {
  return [host, port, originator_address, originator_port](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), port, originator_address.c_str(), originator_port);
  };
}

}  // namespace

asio::awaitable<Expected<std::shared_ptr<Channel>>> Connection::open_session() {
  return open_channel(core_, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, "session channel open failed");
}

asio::awaitable<Expected<std::shared_ptr<Channel>>> Connection::open_direct_tcpip(std::string host, std::uint16_t port,
                                                                                  std::string originator_address,
                                                                                  std::uint16_t originator_port) {
  return open_channel(core_, direct_tcpip_open(host, port, originator_address, originator_port),
                      "direct-tcpip channel open failed");
}

asio::awaitable<Expected<std::shared_ptr<Channel>>> Connection::open_direct_tcpip(std::string host, std::uint16_t port,
                                                                                  std::string originator_address,
                                                                                  std::uint16_t originator_port,
                                                                                  std::optional<std::chrono::milliseconds> bound,
                                                                                  std::string first_data, int sink_fd,
                                                                                  std::shared_ptr<std::atomic<std::uint64_t>> sink_counter) {
  std::optional<Clock::time_point> deadline;
  if (bound) deadline = Clock::now() + *bound;
  std::shared_ptr<detail::OwnedFd> sink;
  if (sink_fd >= 0) {
    // The loop's own duplicate: the caller closes its descriptor whenever it likes.
    int own = ::fcntl(sink_fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) sink = std::make_shared<detail::OwnedFd>(own);
  }
  return open_channel(core_, direct_tcpip_open(host, port, originator_address, originator_port),
                      "direct-tcpip channel open failed", deadline, std::move(first_data), std::move(sink),
                      std::move(sink_counter));
}

namespace {

// Accepts taken in one wake of the listener, so a burst of clients cannot hold back the session.
constexpr int kAcceptsPerWake = 64;

// One served client whose open waits for the server [loop].
struct ServedOpen {
  int fd = -1;
  ssh_channel ch = nullptr;
  bool sent = false;
  std::shared_ptr<void> hold;
  bool done = false;
};

struct ServedListener {
  int fd = -1;
  DirectTcpipService service;
  std::function<int(ssh_channel)> open;
  std::vector<std::shared_ptr<ServedOpen>> pending;
  bool ended = false;
};

// [loop] An open that will not be answered to its client: the client's socket closes now, and a
// request already sent runs on to the server's answer, so a channel confirmed late is closed.
void give_up_open(const std::shared_ptr<Core>& core, const ServedListener& served, ServedOpen& o) {
  if (o.done) return;
  o.done = true;
  if (o.ch) {
    if (o.sent && !core->dead()) {
      finish_abandoned_open(core, std::exchange(o.ch, nullptr), served.open);
    } else {
      ssh_channel_free(std::exchange(o.ch, nullptr));
    }
  }
  if (o.fd >= 0) ::close(std::exchange(o.fd, -1));
  o.hold.reset();
}

// [loop] Starts the open of one accepted client, under the hold `admit` gave.
void start_served_open(const std::shared_ptr<Core>& core, const std::shared_ptr<ServedListener>& served, int fd,
                       std::shared_ptr<void> hold) {
  const auto& svc = served->service;
  auto o = std::make_shared<ServedOpen>();
  o->fd = fd;
  o->hold = std::move(hold);
  o->ch = ssh_channel_new(core->session());
  if (!o->ch) {
    give_up_open(core, *served, *o);
    return;
  }
  std::erase_if(served->pending, [](const std::shared_ptr<ServedOpen>& p) { return p->done; });
  served->pending.push_back(o);
  Op op;
  op.step = [core, served, o]() -> bool {
    if (o->done) return true;
    o->sent = true;
    int rc = served->open(o->ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      give_up_open(core, *served, *o);  // refused: the client learns it by the close alone
      return true;
    }
    auto channel = core->adopt_channel(std::exchange(o->ch, nullptr));
    auto& c = *channel->state();
    // Nothing has been written to the client yet: data may go to it from here.
    int own = ::fcntl(o->fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      c.sink_fd = own;
      c.sink_idle = true;
      c.sink_counter = served->service.sink_counter;
    }
    // What the client has sent by now (a server's round trip after it connected) goes out at
    // once, not after a trip to the relay's thread and back. Nothing is relayed yet, so it is
    // the stream's start; an end of stream or a failure is the relay's to meet.
    std::size_t first_size = 0;
    if (const auto room = served->service.first_bytes; room > 0) {
      auto buf = std::make_unique_for_overwrite<char[]>(room);
      ssize_t n = ::recv(o->fd, buf.get(), room, MSG_DONTWAIT);
      if (n > 0) {
        first_size = static_cast<std::size_t>(n);
        core->channel_write(c, std::string_view(buf.get(), first_size));
        core->flush_channel(c);
      }
    }
    o->done = true;
    o->hold.reset();
    served->service.opened(std::exchange(o->fd, -1), std::move(channel), first_size);
    return true;
  };
  op.fail = [core, served, o](const Error&) { give_up_open(core, *served, *o); };
  op.finished = [o] { return o->done; };
  op.deadline = Clock::now() + svc.bound;
  core->add_op(std::move(op));
}

// A global request with want-reply in the one-at-a-time lane. `call` answers SSH_AGAIN until the
// server's reply has been seen, then SSH_OK or SSH_ERROR.
struct Nothing {};

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, Nothing, T>;

template <class T>
asio::awaitable<Expected<T>> global_request(std::shared_ptr<Core> core, std::function<int(ssh_session, Slot<T>&)> call,
                                            std::string what, std::function<void()> on_late_grant = {}) {
  return core->call<T>([core, call, what, on_late_grant](Promise<T> p) {
    if (!core->connected() || core->dead()) {
      p.set(make_error(ErrorKind::closed, "SSH connection is not established"));
      return;
    }
    auto step = [core, call, what, p]() -> bool {
      Slot<T> value{};
      int rc = call(core->session(), value);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        auto e = core->session_error(ErrorKind::denied, what + " refused");
        if (!ssh_is_connected(core->session())) e.kind = ErrorKind::closed;
        p.set(std::move(e));
        return true;
      }
      if constexpr (std::is_void_v<T>) {
        p.set({});
      } else {
        p.set(std::move(value));
      }
      return true;
    };
    core->add_op(p, step, Clock::now() + core->options().request_timeout,
                 make_error(ErrorKind::timeout, what + ": no answer from the server"), {}, Op::Lane::global, nullptr,
                 on_late_grant);
  });
}

// [loop] Gives back a port the server granted after its requester stopped waiting; nobody
// waits for this answer.
void cancel_late_grant(const std::shared_ptr<Core>& core, const std::string& address, std::uint16_t port) {
  Promise<void> p(std::make_shared<Promise<void>::State>());
  auto step = [core, address, port, p]() -> bool {
    if (ssh_channel_cancel_forward(core->session(), address.c_str(), port) == SSH_AGAIN) return false;
    p.set({});
    return true;
  };
  core->add_op(p, step, Clock::now() + core->options().request_timeout,
               make_error(ErrorKind::timeout, "cancel-tcpip-forward: no answer from the server"), {}, Op::Lane::global);
}

}  // namespace

asio::awaitable<Expected<void>> Connection::serve_direct_tcpip(int listener_fd, DirectTcpipService service) {
  auto served = std::make_shared<ServedListener>();
  served->fd = listener_fd;
  served->open = direct_tcpip_open(service.host, service.port, service.originator_address, service.originator_port);
  served->service = std::move(service);
  auto core = core_;
  return core->call<void>([core, served](Promise<void> p) {
    if (p.done()) return;  // cancelled before the loop took it: the listener is never touched
    if (!core->connected() || core->dead()) {
      p.set(make_error(ErrorKind::closed, "SSH connection is not established"));
      return;
    }
    // Cancelled, failed or the loop's end: the listener is let go and waiting opens given up.
    auto end = [core, served] {
      if (served->ended) return;
      served->ended = true;
      core->unregister_pump_fd(served->fd);
      auto pending = std::move(served->pending);
      for (auto& o : pending) give_up_open(core, *served, *o);
    };
    core->register_pump_fd(
        served->fd,
        [core, served, p, end](short) {
          for (int i = 0; i < kAcceptsPerWake && !served->ended; ++i) {
            int fd = ::accept4(served->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
              if (errno == EAGAIN || errno == EWOULDBLOCK) return;
              if (errno == EINTR || errno == ECONNABORTED) continue;
              const int err = errno;
              end();
              p.set(make_error(ErrorKind::failed, std::string("accept: ") + std::strerror(err)));
              return;
            }
            auto hold = served->service.admit();
            if (!hold) {
              served->service.decline(fd);
              continue;
            }
            start_served_open(core, served, fd, std::move(hold));
          }
        },
        [] { return static_cast<short>(POLLIN); });
    // Served until its promise is set: the op only carries the end (its cancel, the loop's end).
    core->add_op(p, [] { return false; }, Clock::time_point::max(), Error{}, end);
  });
}

asio::awaitable<Expected<std::uint16_t>> Connection::tcpip_forward(std::string address, std::uint16_t port) {
  return global_request<std::uint16_t>(
      core_,
      [address, port](ssh_session s, std::uint16_t& bound) {
        int b = 0;
        int rc = ssh_channel_listen_forward(s, address.c_str(), port, &b);
        // A reported port that no TCP port can be counts as none.
        bound = b != 0 ? (b > 0 && b <= 65535 ? static_cast<std::uint16_t>(b) : 0) : port;
        return rc;
      },
      "tcpip-forward",
      // A fixed port granted after the requester gave up would listen until the session ends.
      port == 0 ? std::function<void()>{}
                : std::function<void()>([weak = std::weak_ptr<Core>(core_), address, port] {
                    if (auto core = weak.lock()) cancel_late_grant(core, address, port);
                  }));
}

asio::awaitable<Expected<void>> Connection::cancel_tcpip_forward(std::string address, std::uint16_t port) {
  return global_request<void>(
      core_, [address, port](ssh_session s, Nothing&) { return ssh_channel_cancel_forward(s, address.c_str(), port); },
      "cancel-tcpip-forward");
}

namespace {

asio::awaitable<void> disconnect_core(std::shared_ptr<Core> core, std::string description,
                                      std::chrono::milliseconds bound) {
  auto fn = [core, description, bound](Promise<void> p) {
    if (core->session() && core->connected() && !core->dead()) {
      ssh_session_set_disconnect_message(core->session(), description.empty() ? nullptr : description.c_str());
      auto ms = static_cast<int>(std::min<long long>(bound.count(), 5000));
      ssh_blocking_flush(core->session(), ms / 2);
    }
    core->shut(description.empty() ? "SSH connection closed" : description, true);
    p.set({});
  };
  (void)co_await core->call<void>(std::move(fn));
}

asio::awaitable<void> disconnect_then_wait(std::shared_ptr<Core> core, std::string description,
                                           std::chrono::milliseconds bound, asio::awaitable<void> closed) {
  co_await disconnect_core(std::move(core), std::move(description), bound);
  co_await std::move(closed);
}

}  // namespace

asio::awaitable<void> Connection::disconnect(std::string description, std::chrono::milliseconds bound) {
  return disconnect_then_wait(core_, std::move(description), bound, wait_closed());
}

void Connection::close(std::string description) {
  auto core = core_;
  core->post([core, description] {
    if (core->session() && core->connected() && !core->dead() && !description.empty()) {
      ssh_session_set_disconnect_message(core->session(), description.c_str());
    }
    core->shut(description.empty() ? "SSH connection closed" : description, true);
  });
}

bool Connection::is_closed() const { return core_->closed_flag.load() || core_->dead_flag.load(); }

std::string Connection::close_reason() const {
  std::lock_guard lock(core_->reason_mutex);
  return core_->reason;
}

asio::awaitable<void> Connection::wait_closed() {
  auto core = core_;
  auto init = [core](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler, core->executor()),
                               asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto fire = [ex, h] { asio::post(ex, [h] { (*h)(); }); };
        {
          std::lock_guard lock(core->reason_mutex);
          if (!core->closed_flag.load()) {
            core->close_waiters.push_back(fire);
            return;
          }
        }
        fire();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
}

}  // namespace otl::ssh
