/*
 * Blocking loopback sockets and a threaded server built on them. The accept loop gives each
 * connection to a new worker, which runs the handler and afterwards closes the descriptor, so a
 * handler must not close it. Teardown relies on shutdown to wake threads blocked in accept, recv
 * or send, which lets them be joined.
 */
#include "otl/test/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace otl::test::support {

// The limit applies to each blocking call, not to a whole transfer.
void set_socket_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int listen_loopback(std::uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_socket_timeouts(fd);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A send may take only part of the data, hence the loop.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends to out, and bytes read before a failure stay there.
bool read_to_end(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler)) {
  // Listening starts before the thread does, so port() is valid and clients can connect once the
  // constructor returns.
  lfd_ = listen_loopback(port_, 512);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The acceptor is joined first, so open_ and workers_ can no longer grow. The
// workers are joined without the lock, since each takes m_ to remove its descriptor.
TcpServer::~TcpServer() {
  stopping_ = true;
  ::shutdown(lfd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(m_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(lfd_);
}

void TcpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    set_socket_timeouts(fd);
    ++accepted_;
    std::lock_guard lock(m_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      {
        // Removed before it is closed: a closed number can be reused at once, and the destructor
        // would then shut down somebody else's descriptor.
        std::lock_guard inner(m_);
        std::erase(open_, fd);
      }
      ::close(fd);
    });
  }
}

TcpServer::Handler TcpServer::sink() {
  return [](int fd) {
    std::vector<char> buf(1 << 20);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  };
}

TcpServer::Handler TcpServer::echo() {
  return [](int fd) {
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  };
}

// The captured shared_ptr keeps the bytes alive for every worker without copying them per
// connection.
TcpServer::Handler TcpServer::source(std::shared_ptr<const std::string> bytes) {
  return [bytes](int fd) { send_all(fd, *bytes); };
}

TcpServer::Handler TcpServer::stream(std::uint64_t bytes) {
  return [bytes](int fd) {
    const std::string filler(1 << 20, 'x');
    std::uint64_t sent = 0;
    while (sent < bytes) {
      // The last send is cut to what remains: if each send is taken whole, 2621440 bytes go out as
      // 1048576, 1048576 and 524288.
      auto n = ::send(fd, filler.data(), std::min<std::uint64_t>(filler.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::uint64_t>(n);
    }
  };
}

}  // namespace otl::test::support
