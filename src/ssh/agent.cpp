/*
 * Speaks the SSH agent protocol over Unix sockets, each message a four-byte length and a body. It
 * connects to an agent, lists its keys, and can run a relay between one requester and that agent.
 * The relay's own thread answers identity requests from a list fixed at construction and passes
 * other requests on, one at a time. The helpers report failure through errno, which the callers
 * turn into an Error or a kept text.
 */
#include "otl/ssh/agent.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/ssh/wire.hpp"

namespace otl::ssh {

namespace {

constexpr std::uint8_t kRequestIdentities = 11;  // SSH_AGENTC_REQUEST_IDENTITIES
constexpr std::uint8_t kIdentitiesAnswer = 12;   // SSH_AGENT_IDENTITIES_ANSWER
constexpr std::uint8_t kAgentFailure = 5;        // SSH_AGENT_FAILURE

using wire::put_string;
using wire::put_u32;

bool write_all(int fd, std::string_view bytes) {
  const int e = send_all(fd, bytes);
  if (e == 0) return true;
  errno = e == EAGAIN || e == EWOULDBLOCK ? ETIMEDOUT : e;  // EAGAIN: the bound passed
  return false;
}

bool read_exact(int fd, char* out, std::size_t n) {
  const ssize_t got = read_full(fd, out, n);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;  // the bound passed
  if (got < 0) return false;
  if (static_cast<std::size_t>(got) < n) {
    // A short count means the stream ended, which is no error return, so errno is set here for the
    // callers that read it.
    errno = ECONNRESET;
    return false;
  }
  return true;
}

bool read_agent_message(int fd, std::string& body) {
  char head[4];
  if (!read_exact(fd, head, 4)) return false;
  std::uint32_t length = wire::Reader{std::string_view(head, 4)}.u32();
  // The length is the peer's word, so it is checked before the buffer is sized by it. The refused
  // body stays unread, so the socket is no longer at a frame's start and cannot carry another
  // exchange.
  if (length > kMaxAgentMessage) {
    errno = EMSGSIZE;
    return false;
  }
  body.assign(length, '\0');
  return length == 0 || read_exact(fd, body.data(), length);
}

bool write_agent_message(int fd, std::string_view body) {
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  framed.append(body);
  return write_all(fd, framed);
}

Error system_error(int e) { return make_error(ErrorKind::failed, errno_text(e)); }

std::string silent_agent_text(std::chrono::milliseconds bound) {
  return "the SSH agent did not answer within " + std::to_string(bound.count()) + " ms";
}

// The bound a socket's reads were given (0 when none).
std::chrono::milliseconds read_bound(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return {};
  // 2 s and 500000 µs give 2000 + 500 = 2500 ms.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

Error exchange_error(int fd, int e) {
  if (e == ETIMEDOUT) return make_error(ErrorKind::timeout, silent_agent_text(read_bound(fd)));
  return system_error(e);
}

}  // namespace

// An empty body or another answer type, such as a failure, gives an empty list, not an error.
Expected<std::vector<AgentIdentity>> decode_agent_identities(std::string_view body) {
  std::vector<AgentIdentity> out;
  if (body.empty() || std::uint8_t(body[0]) != kIdentitiesAnswer) return out;
  const Error malformed = make_error(ErrorKind::protocol, "malformed identities answer");
  wire::Reader r{body.substr(1)};
  std::uint32_t count = r.u32();
  if (r.bad) return malformed;
  // Each identity takes at least 8 bytes, so a huge count ends at the buffer's end.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto blob = r.string();
    auto comment = r.string();
    wire::Reader key{blob};
    auto type = key.string();
    // The key type is the first string inside the blob, so a blob too short to hold one spoils the
    // whole answer.
    if (r.bad || key.bad) return malformed;
    out.push_back({std::string(blob), std::string(comment), type.ends_with("-cert-v01@openssh.com")});
  }
  return out;
}

Expected<int> connect_agent(const std::string& path, std::chrono::milliseconds bound) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is read as a C string: a NUL inside would name a shorter path, and a leading one
  // an abstract socket on Linux.
  if (path.find('\0') != std::string::npos) return make_error(ErrorKind::failed, "path contains a NUL byte");
  // `>=` keeps one byte of the zeroed array as the terminator.
  if (path.size() >= sizeof(addr.sun_path)) {
    return make_error(ErrorKind::failed, "path is too long for a Unix socket address");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error(errno);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  // 1500 ms becomes 1 s and 500000 µs. A zero time-out means no bound to the socket.
  timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return system_error(e);
  }
  return fd;
}

Expected<std::vector<AgentIdentity>> list_agent_identities(int fd) {
  const char request = static_cast<char>(kRequestIdentities);
  if (!write_agent_message(fd, std::string_view(&request, 1))) return exchange_error(fd, errno);
  std::string body;
  if (!read_agent_message(fd, body)) {
    if (errno == EMSGSIZE) return make_error(ErrorKind::protocol, "agent answer too long");
    return exchange_error(fd, errno);
  }
  return decode_agent_identities(body);
}

// Takes over the agent's descriptor: stop() closes it even when start() was never called.
AgentRelay::AgentRelay(int agent, std::vector<AgentIdentity> offered) : agent_(agent), offered_(std::move(offered)) {}

AgentRelay::~AgentRelay() { stop(); }

Expected<int> AgentRelay::start() {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return system_error(errno);
  // Set before the thread starts, because serve() reads it without a lock. The other end belongs
  // to the caller.
  mine_ = sp[1];
  thread_ = std::thread([this] { serve(); });
  return sp[0];
}

// The shutdowns wake a serve() blocked in a read, and the closes wait for the join, so a
// descriptor number cannot be reused while the thread still uses it. A second call finds -1 and no
// thread, and does nothing.
void AgentRelay::stop() {
  if (mine_ >= 0) ::shutdown(mine_, SHUT_RDWR);
  if (agent_ >= 0) ::shutdown(agent_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (mine_ >= 0) ::close(mine_);
  if (agent_ >= 0) ::close(agent_);
  mine_ = agent_ = -1;
}

void AgentRelay::serve() {
  std::string request, reply;
  while (read_agent_message(mine_, request)) {
    if (request.size() == 1 && std::uint8_t(request[0]) == kRequestIdentities) {
      reply.assign(1, static_cast<char>(kIdentitiesAnswer));
      put_u32(reply, static_cast<std::uint32_t>(offered_.size()));
      for (const auto& key : offered_) {
        put_string(reply, key.blob);
        put_string(reply, key.comment);
      }
    } else if (!write_agent_message(agent_, request) || !read_agent_message(agent_, reply)) {
      // libssh waits for this answer with a blocking read on the connection's I/O thread: it
      // gets a failure, and its end is closed so that no later request waits either.
      const int e = errno;
      {
        // failure() reads this text from other threads.
        std::lock_guard lock(m_);
        failure_ = e == ETIMEDOUT ? silent_agent_text(read_bound(agent_)) : "the SSH agent failed: " + errno_text(e);
      }
      (void)write_agent_message(mine_, std::string(1, static_cast<char>(kAgentFailure)));
      ::shutdown(mine_, SHUT_RDWR);
      break;
    }
    if (!write_agent_message(mine_, reply)) break;
  }
}

std::string AgentRelay::failure() const {
  std::lock_guard lock(m_);
  return failure_;
}

}  // namespace otl::ssh
