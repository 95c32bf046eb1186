#pragma once
// Real sshd hosts, real TCP servers on 127.0.0.1 and the program's real AppState, for the
// forward tests. Test servers and clients are plain blocking sockets on threads of their own;
// every read has a receive time-out so a fault shows as a failure, never as a hang.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "otl/session/host_key_pin.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/json.hpp"
#include "otl/core/text.hpp"
#include "otl/forward/commands.hpp"
#include "otl/forward/runtime.hpp"
#include "otl/forward/tunnel.hpp"
#include "otl/session/connect.hpp"
#include "otl/session/teardown.hpp"
#include "otl/store/config_store.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sessions.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"
#include "otl/test/tcp.hpp"

namespace otl::forward::testing {

namespace support = otl::test::support;
using json::Json;
using namespace std::chrono_literals;

// Every blocking read of the tests gives up after this long (a fault, not a figure).
inline constexpr int kReadTimeoutSeconds = support::kSocketTimeoutSeconds;

inline void set_read_timeout(int fd, int seconds = kReadTimeoutSeconds) { support::set_socket_timeouts(fd, seconds); }

// A connected client socket to 127.0.0.1:port, or -1.
inline int connect_client(std::uint16_t port) { return support::connect_loopback(port); }

using support::read_to_end;
using support::send_all;

inline std::string read_exact(int fd, std::size_t size) {
  std::string out;
  char buf[65536];
  while (out.size() < size) {
    auto n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string digest_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return hex_lower(d);
}

// Deterministic bytes that are not periodic at any small size.
inline std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A command's answer as the page reads it: the value, or the error the command's mapper reads
// off the failure text.
using CommandOutcome = std::variant<json::OrderedJson, AppError>;
template <class T, class Map>
CommandOutcome answer(Result<T> r, Map map_error) {
  if (!r) return map_error(r.error());
  if constexpr (std::is_void_v<T>) {
    return json::OrderedJson(nullptr);
  } else {
    return std::move(*r);
  }
}

// The shared loopback server, with the far end only these tests need.
class TcpServer : public support::TcpServer {
 public:
  using support::TcpServer::TcpServer;
  // Reads to end of stream, then answers the hex SHA-256 and a newline.
  static Handler digest() {
    return [](int fd) {
      std::string got;
      if (!read_to_end(fd, got)) return;
      send_all(fd, digest_hex(got) + "\n");
    };
  }
};

// A destination that never completes the TCP handshake: a listener with a backlog of 0 whose
// accept queue the filler connections keep full, so further SYNs are dropped.
class StuckListener {
 public:
  StuckListener() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // the fillers' handshakes are in the queue
  }
  ~StuckListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(lfd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// True when a listener can be bound on 127.0.0.1:port right now.
inline bool port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

inline Json forward_def(const std::string& id, const std::string& type, const std::string& bind_host,
                        std::uint16_t bind_port, const std::string& dest_host, std::uint16_t dest_port,
                        const std::string& group = "") {
  return Json{{"id", id},           {"type", type},         {"bindHost", bind_host}, {"bindPort", bind_port},
              {"destHost", dest_host}, {"destPort", dest_port}, {"group", group}};
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::set_pin_store(std::make_shared<support::MemoryPinStore>());
    state_ = std::make_shared<app::AppState>();
    ::unsetenv("SSH_AUTH_SOCK");
  }
  void TearDown() override {
    // Sessions still registered end with the test, and with them their forwards.
    support::run_async([this]() -> asio::awaitable<void> {
      co_await support::close_registered_sessions(state_);
      std::vector<std::string> tunnels;
      {
        auto map = co_await state_->listener_forwards.lock();
        for (auto& [id, r] : *map) tunnels.push_back(id);
      }
      for (auto& id : tunnels) {
        auto stop = stop_tunnel(state_, id);
        (void)co_await std::move(stop);
      }
    });
  }

  // A saved connection signing in with the instance's client key.
  static Json profile(const std::string& id, const support::Sshd& sshd, Json forwards = Json::array()) {
    return Json{{"id", id},
                {"name", id},
                {"host", "127.0.0.1"},
                {"port", sshd.port()},
                {"username", sshd.user()},
                {"authType", "key"},
                {"privateKeyPath", sshd.client_key().private_key.string()},
                {"restoreForwards", false},
                {"forwards", std::move(forwards)}};
  }
  void write_config(const Json& connections) {
    Json doc = {{"connections", connections}, {"settings", Json::object()}};
    std::ofstream(dir_ / "config.json") << doc.dump(2);
    auto guard = state_->config_store.lock();
    if (!**guard) {
      **guard = store::make_config_store(dir_ / "config.json", dir_ / "secrets", store::StoreData{}, std::nullopt);
    }
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return support::run_to_end(std::move(body));
  }
  void run_void(asio::awaitable<void> body) { support::run_to_end(std::move(body)); }

  void connect(const std::string& id) {
    session::ConnectRequest request;
    request.connection_id = id;
    auto connected = run(session::connect_session(app::session_context(state_), request, false));
    ASSERT_TRUE(connected) << connected.error();
  }
  void disconnect(const std::string& id) {
    auto closed = run(session::close_session(app::session_context(state_), id, session::ForgetActive::no));
    EXPECT_TRUE(closed) << closed.error();
  }

  Result<TunnelInfo> tunnel(const std::string& id, const std::string& host, std::uint16_t port,
                            std::uint16_t local = 0, std::optional<std::string> forward_id = std::nullopt) {
    return run(start_loopback_tunnel(state_, id, host, local, port, forward_id));
  }
  CommandOutcome call_forward_start(const std::string& id, const std::string& forward_id) {
    return answer(run(forward_start_command(state_, id, forward_id, app::session_closer(state_))),
                  map_forward_start_error);
  }
  CommandOutcome call_tunnel_start(const std::string& id, std::uint16_t local, const std::string& host,
                                   std::uint16_t port, std::optional<std::string> forward_id = std::nullopt) {
    return answer(run(tunnel_start_command(state_, id, local, host, port, forward_id)), map_tunnel_start_error);
  }
  CommandOutcome call_tunnel_stop(const std::string& id) {
    return answer(run(tunnel_stop_command(state_, id)), map_tunnel_stop_error);
  }
  // The list as generic JSON, or a failure for the test.
  Json list(const std::string& id) {
    auto r = answer(run(forwards_list_command(state_, id)), command_error_from_text);
    if (auto* e = std::get_if<AppError>(&r)) {
      ADD_FAILURE() << e->code << ": " << e->message;
      return Json();
    }
    return Json::parse(std::get<json::OrderedJson>(r).dump());
  }
  Json row(const std::string& id, const std::string& forward_id) {
    for (auto& r : list(id)) {
      if (r["id"] == forward_id) return r;
    }
    ADD_FAILURE() << "no row " << forward_id;
    return Json();
  }
  bool exists(const std::string& id) { return run(tunnel_exists(state_, id)); }
  std::size_t listener_count() {
    return run([](std::shared_ptr<app::AppState> s) -> asio::awaitable<std::size_t> {
      auto map = co_await s->listener_forwards.lock();
      co_return map->size();
    }(state_));
  }
  std::shared_ptr<ListenerRuntime> listener_runtime(const std::string& id) {
    return run([](std::shared_ptr<app::AppState> s, std::string id) -> asio::awaitable<std::shared_ptr<ListenerRuntime>> {
      auto map = co_await s->listener_forwards.lock();
      auto it = map->find(id);
      co_return it == map->end() ? nullptr : it->second;
    }(state_, id));
  }

  static const AppError& error_of(const CommandOutcome& r) {
    static const AppError none{"<ok>", "<ok>", std::nullopt};
    if (auto* e = std::get_if<AppError>(&r)) return *e;
    return none;
  }
  static Json value_of(const CommandOutcome& r) {
    if (auto* v = std::get_if<json::OrderedJson>(&r)) return Json::parse(v->dump());
    ADD_FAILURE() << std::get<AppError>(r).code << ": " << std::get<AppError>(r).message;
    return Json();
  }

  support::TempDir dir_;
  std::shared_ptr<app::AppState> state_;
};

}  // namespace otl::forward::testing
