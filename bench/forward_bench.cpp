// Loopback tunnels driven through the command dispatcher, against `ssh -L` on the same host.
// Usage: otl_forward_bench <tunnel-up|tunnel-down|tunnel-connect|socks-down|rforward-up>
// (socks-down against `ssh -D`, rforward-up against `ssh -R`)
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

#include "bench_stream.hpp"
#include "bench_support.hpp"
#include "otl/app/app.hpp"
#include "otl/core/json.hpp"
#include "otl/core/program.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/tcp.hpp"
#include "otl/test/support.hpp"

namespace {

namespace support = otl::test::support;
using namespace std::chrono_literals;
using otl::bench::Clock;
using otl::bench::report;
using otl::bench::seconds_since;

constexpr std::uint64_t kStreamBytes = 1ull << 30;
constexpr int kShortConnections = 1000;

// One command through the program's dispatcher; its JSON answer, or a thrown failure.
otl::json::Json command(otl::app::App& app, const std::string& name, const otl::json::Json& args) {
  auto call = otl::bench::start(app, name, args.dump());
  return otl::json::Json::parse(otl::bench::result_text(*call, name, 60s));
}

using support::connect_loopback;
using support::TcpServer;

enum class Mode { up, down, connect };

// The far end of the tunnel: a sink, a source of kStreamBytes, or an echo.
TcpServer::Handler far_end(Mode mode) {
  if (mode == Mode::down) return TcpServer::stream(kStreamBytes);
  if (mode == Mode::up) return TcpServer::sink();
  return TcpServer::echo();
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
  return otl::bench::mbps(kStreamBytes, otl::bench::stream_through(port, mode == Mode::up, kStreamBytes));
}

// ssh -N with the forward's options against the test host; a forward that fails ends it.
std::vector<std::string> openssh_args(const support::Sshd& sshd, std::vector<std::string> forward) {
  std::vector<std::string> argv = {"ssh", "-N", "-p", std::to_string(sshd.port())};
  for (auto& a : forward) argv.push_back(a);
  for (auto& o : otl::bench::openssh_options(sshd)) argv.push_back(o);
  argv.push_back("-o");
  argv.push_back("ExitOnForwardFailure=yes");
  argv.push_back(sshd.user() + "@127.0.0.1");
  return argv;
}

int tunnel_bench(const std::string& name, Mode mode) {
  support::Sshd sshd;
  support::TempDir data("otl-bench-data-");
  TcpServer far(far_end(mode));

  // Ours: connect and open the tunnel through the dispatcher, as the page would.
  support::AppCalls calls;
  otl::bench::set_up(calls, data.path());
  auto& app = calls.app;
  auto id = command(app, "session_connect",
                    {{"request",
                      {{"host", "127.0.0.1"},
                       {"port", sshd.port()},
                       {"username", sshd.user()},
                       {"authType", "key"},
                       {"privateKeyPath", sshd.client_key().private_key.string()}}}});
  auto opened = command(app, "tunnel_start",
                        {{"connectionId", id}, {"localPort", 0}, {"remoteHost", "127.0.0.1"}, {"remotePort", far.port()}});
  const std::uint16_t ours_port = opened["local_port"];
  double ours = measure(ours_port, mode);
  command(app, "tunnel_stop", {{"tunnelId", opened["id"]}});
  command(app, "ssh_disconnect", {{"connectionId", id}});

  // OpenSSH: ssh -N -L through the same host.
  std::uint16_t lport = support::free_port();
  pid_t pid = support::spawn_process(
      openssh_args(sshd, {"-L", std::to_string(lport) + ":127.0.0.1:" + std::to_string(far.port())}));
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
  report(name, ours, theirs, mode == Mode::connect ? "connections/s" : "MB/s");
  return 0;
}

// An SSH host and our program connected to it through the dispatcher, with one saved
// connection "b1" carrying the given forward definitions.
struct OurSide {
  support::TempDir data{"otl-bench-data-"};
  support::AppCalls calls;
  otl::app::App& app = calls.app;
  std::string id = "b1";
  OurSide(const support::Sshd& sshd, const otl::json::Json& forwards) {
    otl::json::Json profile = {{"id", id},
                               {"name", id},
                               {"host", "127.0.0.1"},
                               {"port", sshd.port()},
                               {"username", sshd.user()},
                               {"authType", "key"},
                               {"privateKeyPath", sshd.client_key().private_key.string()},
                               {"restoreForwards", false},
                               {"forwards", forwards}};
    otl::json::Json doc = {{"connections", otl::json::Json::array({profile})}, {"settings", otl::json::Json::object()}};
    std::ofstream(data / "config.json") << doc.dump(2);
    otl::bench::set_up(calls, data.path());
    command(app, "session_connect", {{"request", {{"connectionId", id}}}});
  }
  ~OurSide() {
    try {
      command(app, "ssh_disconnect", {{"connectionId", id}});
    } catch (...) {
    }
  }
  // Starts a saved forward; answers the port it listens on.
  std::uint16_t start(const std::string& forward_id) {
    auto view = command(app, "forward_start", {{"connectionId", id}, {"forwardId", forward_id}});
    if (view["status"] != "active") throw std::runtime_error("forward did not start: " + view.dump());
    return view["bindPort"];
  }
};

otl::json::Json forward_definition(const std::string& id, const std::string& type, std::uint16_t dest_port) {
  return {{"id", id},          {"type", type},          {"bindHost", "127.0.0.1"}, {"bindPort", 0},
          {"destHost", "127.0.0.1"}, {"destPort", dest_port}, {"group", ""}};
}

// Through a SOCKS5 proxy on proxy_port: CONNECT to 127.0.0.1:dest_port, then read the stream
// to its end. Seconds for the stream.
double socks_stream(std::uint16_t proxy_port, std::uint16_t dest_port) {
  int fd = connect_loopback(proxy_port);
  if (fd < 0) throw std::runtime_error("proxy connect");
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(dest_port >> 8),
                                   static_cast<unsigned char>(dest_port & 0xff)};
  unsigned char method[2];
  unsigned char reply[10];
  if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello ||
      ::recv(fd, method, sizeof method, MSG_WAITALL) != sizeof method || method[1] != 0 ||
      ::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
      ::recv(fd, reply, sizeof reply, MSG_WAITALL) != sizeof reply || reply[1] != 0) {
    ::close(fd);
    throw std::runtime_error("SOCKS5 negotiation failed");
  }
  return otl::bench::stream_on(fd, false, kStreamBytes);
}

// 1 GiB fetched through our SOCKS5 proxy, then through ssh -D, by the same client.
int socks_down_bench() {
  support::Sshd sshd;
  TcpServer far(TcpServer::stream(kStreamBytes));
  double ours = 0;
  {
    OurSide side(sshd, otl::json::Json::array({forward_definition("s", "dynamic", 0)}));
    ours = kStreamBytes / 1e6 / socks_stream(side.start("s"), far.port());
  }
  std::uint16_t lport = support::free_port();
  pid_t pid = support::spawn_process(openssh_args(sshd, {"-D", "127.0.0.1:" + std::to_string(lport)}));
  if (!support::wait_for_port(lport, 10s)) throw std::runtime_error("ssh -D did not listen");
  double theirs = kStreamBytes / 1e6 / socks_stream(lport, far.port());
  support::stop_process(pid);
  report("socks-down", ours, theirs);
  return 0;
}

// 1 GiB sent by a client on the host to the host's listener, relayed back to a local sink:
// through our remote forward, then through ssh -R.
int rforward_up_bench() {
  support::Sshd sshd;
  TcpServer sink(TcpServer::sink());
  double ours = 0;
  {
    OurSide side(sshd, otl::json::Json::array({forward_definition("r", "remote", sink.port())}));
    ours = otl::bench::mbps(kStreamBytes, otl::bench::stream_through(side.start("r"), true, kStreamBytes));
  }
  std::uint16_t rport = support::free_port();
  pid_t pid = support::spawn_process(
      openssh_args(sshd, {"-R", "127.0.0.1:" + std::to_string(rport) + ":127.0.0.1:" + std::to_string(sink.port())}));
  // The host listens once ssh -R has its reply (the probe is forwarded to the sink, which goes on).
  if (!support::wait_for_port(rport, 10s)) throw std::runtime_error("ssh -R did not listen");
  double theirs = otl::bench::mbps(kStreamBytes, otl::bench::stream_through(rport, true, kStreamBytes));
  support::stop_process(pid);
  report("rforward-up", ours, theirs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  otl::begin_program();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string name = argc > 1 ? argv[1] : "";
  try {
    if (name == "tunnel-up") return tunnel_bench(name, Mode::up);
    if (name == "tunnel-down") return tunnel_bench(name, Mode::down);
    if (name == "tunnel-connect") return tunnel_bench(name, Mode::connect);
    if (name == "socks-down") return socks_down_bench();
    if (name == "rforward-up") return rforward_up_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s tunnel-up|tunnel-down|tunnel-connect|socks-down|rforward-up\n", argv[0]);
  return 2;
}
