// A forwarded TCP connection relayed inside the connection's I/O loop: the socket is one more
// descriptor of the loop's poll, so a piece moves between socket and channel without a hand-off
// between threads, and data from the server goes to the socket straight from libssh's callback.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core.hpp"
#include "otl/ssh/channel.hpp"

namespace otl::ssh {

using detail::ChannelCore;
using detail::Core;
using detail::Promise;

namespace {

// The most one recv takes from the socket.
constexpr std::size_t kSocketRead = 256 * 1024;
// Data from the server that the socket has not taken yet; past it the channel's data stays
// inside libssh (its window closes). The refill once there is room takes all libssh holds, so
// a local peer that stops reading holds at most this and one SSH window here, and one more
// window inside libssh.
constexpr std::size_t kToSocketBound = 256 * 1024;

struct SocketRelay {
  int fd = -1;
  std::shared_ptr<ChannelCore> c;
  Core* core = nullptr;
  Promise<void> done;
  std::shared_ptr<std::atomic<std::uint64_t>> socket_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> channel_bytes;
  std::size_t up_bound = 0;  // unsent channel bytes past which the socket is not read

  std::string to_socket;
  std::size_t to_socket_offset = 0;
  bool socket_eof = false;    // the socket's peer ended its data
  bool eof_sent = false;      // ... and that went on to the channel, after every byte before it
  bool channel_eof = false;   // the server ended its data and the consumer has all of it
  bool socket_shut = false;   // ... and that went on to the socket, after every byte before it
  bool channel_gone = false;  // closed by either side or the connection ended
  bool failed = false;        // an end failed: what is left is dropped
  bool finished = false;

  std::size_t pending() const { return to_socket.size() - to_socket_offset; }

  // [loop, inside libssh's callback: no libssh call] Data from the server.
  void from_channel(const char* data, std::size_t n) {
    if (failed || socket_shut) return;
    channel_bytes->fetch_add(n, std::memory_order_relaxed);
    if (pending() == 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          fail_later();
          return;
        }
        w = 0;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    if (n == 0) return;
    if (to_socket_offset > 0 && to_socket_offset == to_socket.size()) {
      to_socket.clear();
      to_socket_offset = 0;
    }
    to_socket.append(data, n);
  }

  // The end of the relay happens outside libssh's callbacks.
  void fail_later() {
    failed = true;
    core->post([weak = weak_self] {
      if (auto self = weak.lock()) self->finish();
    });
  }

  std::size_t room() const {
    if (failed || socket_shut) return kToSocketBound;  // taken and dropped
    return pending() >= kToSocketBound ? 0 : kToSocketBound - pending();
  }

  // [loop] Everything the socket takes now; then the end of the server's data, once it is out.
  void flush_socket() {
    while (pending() > 0 && !failed) {
      ssize_t w = ::send(fd, to_socket.data() + to_socket_offset, pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      to_socket_offset += static_cast<std::size_t>(w);
    }
    if (pending() == 0) {
      to_socket.clear();
      to_socket_offset = 0;
    }
    pass_channel_eof();
  }

  void pass_channel_eof() {
    if (channel_eof && !socket_shut && !failed && pending() == 0) {
      ::shutdown(fd, SHUT_WR);
      socket_shut = true;
    }
  }

  // [loop] What the socket holds, while the channel's unsent bytes stay under the bound.
  void read_socket() {
    while (!socket_eof && !failed && !channel_gone && c->ch && c->out_bytes < up_bound) {
      static thread_local std::vector<char> buffer(kSocketRead);
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        socket_bytes->fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
        core->channel_write(*c, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) < kSocketRead) break;  // drained
        continue;
      }
      if (n == 0) {
        socket_eof = true;
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      failed = true;
    }
    core->flush_channel(*c);
    send_eof();
  }

  // [loop] The socket's end of data, after every byte read before it.
  void send_eof() {
    if (!socket_eof || eof_sent || failed || channel_gone || !c->ch || c->out_bytes > 0) return;
    eof_sent = true;
    if (!c->local_eof) {
      c->local_eof = true;
      if (ssh_channel_send_eof(c->ch) != SSH_OK) failed = true;
    }
  }

  // [loop] Ends the relay when both ways are done, an end failed, or the channel went away
  // (what it sent before still goes to the socket first).
  void check() {
    if (finished) return;
    if (failed || (eof_sent && socket_shut) || (channel_gone && (pending() == 0 || socket_shut))) finish();
  }

  short wanted() const {
    short ev = 0;
    if (finished || failed) return ev;
    if (!socket_eof && !channel_gone && c->ch && c->out_bytes < up_bound) ev |= POLLIN;
    if (pending() > 0) ev |= POLLOUT;
    return ev;
  }

  // [loop] Closes the socket and the channel and answers the caller, once.
  void finish() {
    if (finished) return;
    finished = true;
    core->unregister_pump_fd(fd);
    ::close(fd);
    fd = -1;
    c->consumer = nullptr;
    c->consumer_room = nullptr;
    c->on_end = nullptr;
    c->on_eof = nullptr;
    c->on_writable = nullptr;
    if (c->ch || c->open.load()) core->release_channel(c, true);
    done.set({});
  }

  std::weak_ptr<SocketRelay> weak_self;
};

// [loop] Starts the relay; the caller's promise is answered when it ends.
void start_socket_relay(Core& core, std::shared_ptr<ChannelCore> c, int fd, Promise<void> p,
                        std::shared_ptr<std::atomic<std::uint64_t>> socket_bytes,
                        std::shared_ptr<std::atomic<std::uint64_t>> channel_bytes) {
  // A channel the server has closed already still has its data relayed; one released has none.
  if (!c->ch || c->consumer) {
    ::close(fd);
    if (c->ch || c->open.load()) core.release_channel(c, true);
    p.set(make_error(ErrorKind::closed, "SSH channel closed"));
    return;
  }
  auto relay = std::make_shared<SocketRelay>();
  relay->fd = fd;
  relay->c = c;
  relay->core = &core;
  relay->done = p;
  relay->socket_bytes = std::move(socket_bytes);
  relay->channel_bytes = std::move(channel_bytes);
  relay->up_bound = std::max<std::size_t>(core.options().channel_write_buffer, 1);
  relay->weak_self = relay;
  std::weak_ptr<SocketRelay> weak = relay;
  // Cancelled: both ends close at once.
  p.on_cancel([weak] {
    if (auto r = weak.lock()) r->finish();
  });
  c->on_end = [weak] {
    auto r = weak.lock();
    if (!r) return;
    r->channel_gone = true;
    if (r->core->dead()) r->failed = true;  // the loop is ending: nothing more goes out
    r->check();
  };
  c->on_eof = [weak] {
    auto r = weak.lock();
    if (!r) return;
    r->channel_eof = true;
    r->pass_channel_eof();
    r->check();
  };
  c->on_writable = [weak] {
    auto r = weak.lock();
    if (!r || r->finished) return;
    r->send_eof();
    r->check();
  };
  core.register_pump_fd(
      fd,
      [weak](short revents) {
        auto r = weak.lock();
        if (!r || r->finished) return;
        if (revents & POLLOUT) r->flush_socket();
        if (revents & (POLLIN | POLLHUP | POLLERR)) r->read_socket();
        r->check();
      },
      [weak] {
        auto r = weak.lock();
        return r ? r->wanted() : static_cast<short>(0);
      });
  // Last: the server may have sent data before the relay started. The consumer holds the relay.
  core.attach_consumer(
      *c,
      [relay](const char* d, std::size_t n, bool is_stderr) {
        if (!is_stderr) relay->from_channel(d, n);  // extended data is no part of a TCP stream
      },
      [weak] {
        auto r = weak.lock();
        return r ? r->room() : std::size_t(0);
      });
  // What the socket already holds goes out on the first pass.
  relay->read_socket();
  relay->check();
}

}  // namespace

asio::awaitable<Expected<void>> Channel::relay_socket(int fd, std::shared_ptr<std::atomic<std::uint64_t>> socket_bytes,
                                                      std::shared_ptr<std::atomic<std::uint64_t>> channel_bytes) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto core = core_;
  auto c = state_;
  // The descriptor is the loop's from here; work dropped after the loop ended still closes it.
  struct Owned {
    explicit Owned(int f) : fd(f) {}
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  auto owned = std::make_shared<Owned>(fd);
  return core->call<void>([core, c, owned, socket_bytes = std::move(socket_bytes),
                           channel_bytes = std::move(channel_bytes)](Promise<void> p) mutable {
    start_socket_relay(*core, c, std::exchange(owned->fd, -1), p, std::move(socket_bytes), std::move(channel_bytes));
  });
}

}  // namespace otl::ssh
