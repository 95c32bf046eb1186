// Loopback tunnels driven through the command dispatcher, against `ssh -L` on the same host.
// Usage: otl_forward_bench <tunnel-up|tunnel-down|tunnel-connect>
// The last line printed is "<name>: ours <figure>, openssh <figure>, ratio <ours/openssh>"
// (MB/s for the streams, connections/s for tunnel-connect).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "otl/session/host_key_pin.hpp"
#include "otl/app/app.hpp"
#include "otl/core/json.hpp"
#include "otl/store/config_store.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace {

namespace support = otl::test::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kStreamBytes = 1ull << 30;
constexpr int kShortConnections = 1000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Resolver : public otl::InvokeResolver {
 public:
  void resolve(std::string text) override { settle(true, std::move(text)); }
  void reject(std::string text) override { settle(false, std::move(text)); }
  std::pair<bool, std::string> wait() {
    if (future_.wait_for(60s) != std::future_status::ready) throw std::runtime_error("command did not settle");
    return future_.get();
  }

 private:
  void settle(bool ok, std::string text) {
    std::lock_guard lock(m_);
    if (!done_) promise_.set_value({ok, std::move(text)});
    done_ = true;
  }
  std::mutex m_;
  bool done_ = false;
  std::promise<std::pair<bool, std::string>> promise_;
  std::future<std::pair<bool, std::string>> future_ = promise_.get_future();
};

// One command through the program's dispatcher; its JSON answer, or a thrown failure.
otl::json::Json command(otl::app::App& app, const std::string& name, const otl::json::Json& args) {
  auto resolver = std::make_shared<Resolver>();
  otl::Invoke invoke;
  invoke.command = name;
  invoke.body = args.dump();
  invoke.resolver = resolver;
  invoke.main_window = [] { return std::shared_ptr<otl::WindowHandle>(); };
  if (!otl::app::handle_invoke(app, invoke)) throw std::runtime_error("unknown command " + name);
  auto [ok, text] = resolver->wait();
  if (!ok) throw std::runtime_error(name + " failed: " + text);
  return otl::json::Json::parse(text);
}

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 128);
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
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

enum class Mode { up, down, connect };

// The far end of the tunnel: a sink, a source of kStreamBytes, or a one-byte echo, serving
// connections one after another until it is destroyed.
struct FarEnd {
  std::uint16_t port = 0;
  int lfd = -1;
  std::thread t;
  explicit FarEnd(Mode mode) {
    lfd = listen_loopback(port);
    t = std::thread([this, mode] {
      std::vector<char> buf(1 << 20, 'x');
      for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        if (mode == Mode::down) {
          std::uint64_t sent = 0;
          while (sent < kStreamBytes) {
            auto n = ::send(c, buf.data(), std::min<std::uint64_t>(buf.size(), kStreamBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::uint64_t>(n);
          }
        } else if (mode == Mode::up) {
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
        } else {
          char b;
          if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~FarEnd() {
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    if (t.joinable()) t.join();
  }
};

// Seconds for one stream (up or down) through the local port.
double run_stream(std::uint16_t port, bool up) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("client connect");
  std::vector<char> buf(1 << 20, 'y');
  auto t = Clock::now();
  std::uint64_t total = 0;
  if (up) {
    while (total < kStreamBytes) {
      auto n = ::send(fd, buf.data(), std::min<std::uint64_t>(buf.size(), kStreamBytes - total), MSG_NOSIGNAL);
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
  if (total != kStreamBytes) throw std::runtime_error("stream cut short: " + std::to_string(total));
  return s;
}

// Connections per second: each connects, sends one byte, waits for its echo and closes.
double run_connects(std::uint16_t port) {
  auto t = Clock::now();
  for (int i = 0; i < kShortConnections; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) throw std::runtime_error("client connect");
    char b = 'z';
    if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &b, 1, 0) != 1) {
      ::close(fd);
      throw std::runtime_error("short connection " + std::to_string(i) + " failed");
    }
    ::close(fd);
  }
  return kShortConnections / seconds_since(t);
}

double measure(std::uint16_t port, Mode mode) {
  if (mode == Mode::connect) return run_connects(port);
  return kStreamBytes / 1e6 / run_stream(port, mode == Mode::up);
}

int tunnel_bench(const std::string& name, Mode mode) {
  otl::session::set_pin_store(std::make_shared<support::MemoryPinStore>());
  support::Sshd sshd;
  support::TempDir data("otl-bench-data-");
  FarEnd far(mode);

  // Ours: connect and open the tunnel through the dispatcher, as the page would.
  otl::app::App app;
  auto state = std::make_shared<otl::app::AppState>();
  {
    std::ofstream(data / "config.json") << R"({"connections": [], "settings": {}})";
    auto slot = state->config_store.lock();
    **slot = otl::store::make_config_store(data / "config.json", data / "secrets", otl::store::StoreData{}, std::nullopt);
  }
  app.manage(state);
  auto id = command(app, "session_connect",
                    {{"request",
                      {{"host", "127.0.0.1"},
                       {"port", sshd.port()},
                       {"username", sshd.user()},
                       {"authType", "key"},
                       {"privateKeyPath", sshd.client_key().private_key.string()}}}});
  auto opened = command(app, "tunnel_start",
                        {{"connectionId", id}, {"localPort", 0}, {"remoteHost", "127.0.0.1"}, {"remotePort", far.port}});
  const std::uint16_t ours_port = opened["local_port"];
  double ours = measure(ours_port, mode);
  command(app, "tunnel_stop", {{"tunnelId", opened["id"]}});
  command(app, "ssh_disconnect", {{"connectionId", id}});

  // OpenSSH: ssh -N -L through the same host.
  std::uint16_t lport = support::free_port();
  std::vector<std::string> argv = {"ssh",
                                   "-N",
                                   "-p",
                                   std::to_string(sshd.port()),
                                   "-L",
                                   std::to_string(lport) + ":127.0.0.1:" + std::to_string(far.port),
                                   "-i",
                                   sshd.client_key().private_key.string(),
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "LogLevel=ERROR",
                                   sshd.user() + "@127.0.0.1"};
  pid_t pid = support::spawn_process(argv);
  // Probe by a real connection through the forward (the far end serves it and goes on).
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    int fd = connect_loopback(lport);
    if (fd < 0) continue;
    if (mode == Mode::connect) {
      char b = 'p';
      up = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &b, 1, 0) == 1;
    } else {
      up = true;
    }
    ::close(fd);
  }
  if (!up) throw std::runtime_error("ssh -L did not listen");
  double theirs = measure(lport, mode);
  support::stop_process(pid);
  const char* unit = mode == Mode::connect ? "connections/s" : "MB/s";
  std::printf("%s: ours %.1f %s, openssh %.1f %s, ratio %.2f\n", name.c_str(), ours, unit, theirs, unit, ours / theirs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string name = argc > 1 ? argv[1] : "";
  try {
    if (name == "tunnel-up") return tunnel_bench(name, Mode::up);
    if (name == "tunnel-down") return tunnel_bench(name, Mode::down);
    if (name == "tunnel-connect") return tunnel_bench(name, Mode::connect);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s tunnel-up|tunnel-down|tunnel-connect\n", argv[0]);
  return 2;
}
