#pragma once
// Loopback TCP far ends for tests and benchmarks: a server on 127.0.0.1 that serves every
// connection on a thread of its own with a handler (sink, source, echo or the caller's own),
// and the plain blocking socket helpers around it. Every socket has a receive and send
// time-out, so a fault shows as a failure, never as a hang.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace otl::test::support {

inline constexpr int kSocketTimeoutSeconds = 30;

void set_socket_timeouts(int fd, int seconds = kSocketTimeoutSeconds);
// A listening socket on 127.0.0.1 (port 0: the system picks); `port` answers the bound one.
int listen_loopback(std::uint16_t& port, int backlog = 128);
// A connected client socket to 127.0.0.1:port with TCP_NODELAY and the time-outs, or -1.
int connect_loopback(std::uint16_t port);
bool send_all(int fd, std::string_view data);
// Reads until end of stream (true) or a failure / time-out (false).
bool read_to_end(int fd, std::string& out);

class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  // Stops with the object: the listener and open connections are shut down, threads joined.
  explicit TcpServer(Handler handler);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Reads and drops everything until end of stream.
  static Handler sink();
  // Sends back what it reads until end of stream.
  static Handler echo();
  static Handler source(std::shared_ptr<const std::string> bytes);
  // Sends `bytes` filler bytes, then closes.
  static Handler stream(std::uint64_t bytes);

 private:
  void accept_loop();

  Handler handler_;
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace otl::test::support
