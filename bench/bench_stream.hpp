#pragma once
// What the stream benchmarks share: timing, the report line, OpenSSH's client options for the
// test host, and the near end that pushes a stream through a local port or drains one from it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "otl/test/sshd.hpp"
#include "otl/test/tcp.hpp"

namespace otl::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
inline double mbps(std::uint64_t bytes, double secs) { return bytes / 1e6 / secs; }

// The last line a benchmark prints: "<name>: ours <figure>, openssh <figure>, ratio <ours/openssh>".
inline void report(const std::string& name, double ours, double theirs, const char* unit = "MB/s") {
  std::printf("%s: ours %.1f %s, openssh %.1f %s, ratio %.2f\n", name.c_str(), ours, unit, theirs, unit, ours / theirs);
}

// OpenSSH's client options for the test host: its client key, no host-key questions or files,
// no prompts, errors only.
inline std::vector<std::string> openssh_options(const test::support::Sshd& sshd) {
  return {"-i", sshd.client_key().private_key.string(), "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"};
}

// Pushes `bytes` into the connected socket (up; then waits for the far end to close) or drains
// it to its end (down), and closes it. Seconds for the stream; throws when it was cut short.
inline double stream_on(int fd, bool up, std::uint64_t bytes) {
  std::vector<char> buf(1 << 20, 'y');
  auto t = Clock::now();
  std::uint64_t total = 0;
  if (up) {
    while (total < bytes) {
      auto n = ::send(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - total), MSG_NOSIGNAL);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  } else {
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) total += static_cast<std::uint64_t>(n);
  }
  double s = seconds_since(t);
  ::close(fd);
  if (total != bytes) throw std::runtime_error("stream cut short: " + std::to_string(total));
  return s;
}

// The same through a new connection to the local port.
inline double stream_through(std::uint16_t port, bool up, std::uint64_t bytes) {
  int fd = test::support::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("client connect");
  return stream_on(fd, up, bytes);
}

}  // namespace otl::bench
