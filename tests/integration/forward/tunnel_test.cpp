// Loopback tunnels and local forwards carrying real TCP traffic through a real sshd.
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "forward_fixture.hpp"

namespace otl::forward::testing {
namespace {

constexpr std::size_t kBig = 64u << 20;

class TunnelTest : public ForwardTest {
 protected:
  static void SetUpTestSuite() {
    host_ = new support::Sshd();
    closed_host_ = new support::Sshd(support::SshdOptions{"ed25519", {"PermitOpen none"}});
  }
  static void TearDownTestSuite() {
    delete host_;
    delete closed_host_;
    host_ = closed_host_ = nullptr;
  }
  static support::Sshd* host_;
  static support::Sshd* closed_host_;
};
support::Sshd* TunnelTest::host_ = nullptr;
support::Sshd* TunnelTest::closed_host_ = nullptr;

// True when the peer closed the connection (end of stream or reset) rather than the read
// running into its time-out.
bool closed_by_peer(int fd) {
  char c;
  auto n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(TunnelTest, SixtyFourMebibytesEachWayWithExactCountersAndAHalfClose) {
  TcpServer digest(TcpServer::digest());
  auto payload = std::make_shared<const std::string>(pattern_bytes(kBig, 7));
  TcpServer source(TcpServer::source(payload));
  write_config(Json::array({profile("c1", *host_,
                                    Json::array({forward_def("up", "local", "127.0.0.1", 0, "127.0.0.1", digest.port()),
                                                 forward_def("down", "local", "localhost", 0, "127.0.0.1",
                                                             source.port())}))}));
  connect("c1");
  auto up = value_of(call_forward_start("c1", "up"));
  ASSERT_EQ(up["status"], "active");
  EXPECT_EQ(up["configuredBindPort"], 0);
  const std::uint16_t up_port = up["bindPort"];
  ASSERT_NE(up_port, 0);
  EXPECT_EQ(up["label"], "local 127.0.0.1:" + std::to_string(up_port) + " \u2192 127.0.0.1:" +
                             std::to_string(digest.port()));
  auto down = value_of(call_forward_start("c1", "down"));
  ASSERT_EQ(down["status"], "active");
  const std::uint16_t down_port = down["bindPort"];

  // Up: the client sends everything, half-closes, and still receives the server's answer.
  const std::string sent = pattern_bytes(kBig, 3);
  int fd = connect_client(up_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, sent));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  EXPECT_TRUE(read_to_end(fd, answer));
  ::close(fd);
  EXPECT_EQ(answer, digest_hex(sent) + "\n");
  auto row_up = row("c1", "up");
  EXPECT_EQ(row_up["bytesUp"], kBig);
  EXPECT_EQ(row_up["bytesDown"], answer.size());

  // Down.
  fd = connect_client(down_port);
  ASSERT_GE(fd, 0);
  std::string got;
  EXPECT_TRUE(read_to_end(fd, got));
  ::close(fd);
  EXPECT_EQ(got.size(), kBig);
  EXPECT_EQ(digest_hex(got), digest_hex(*payload));
  auto row_down = row("c1", "down");
  EXPECT_EQ(row_down["bytesUp"], 0);
  EXPECT_EQ(row_down["bytesDown"], kBig);

  // Stopped by id: the row falls back to the saved port and zero counters, the port is free.
  EXPECT_TRUE(value_of(call_tunnel_stop("up")).is_null());
  auto stopped = row("c1", "up");
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["bindPort"], 0);
  EXPECT_EQ(stopped["bytesUp"], 0);
  EXPECT_EQ(stopped["connections"], 0);
  EXPECT_TRUE(port_is_free(up_port));
}

// What a far end received on each of its connections, and how much it could send.
struct FarRecord {
  std::mutex m;
  std::vector<std::string> received;  // one entry a connection, complete once it ended
  std::atomic<int> ended{0};
  std::atomic<std::uint64_t> sent{0};
};

// Echoes what it reads and records it, until end of stream or a failure.
TcpServer::Handler recording_echo(std::shared_ptr<FarRecord> record) {
  return [record](int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    std::lock_guard lock(record->m);
    record->received.push_back(std::move(got));
    ++record->ended;
  };
}

// Sends a pattern for as long as the connection takes it, counting what the socket accepted.
TcpServer::Handler counting_source(std::shared_ptr<FarRecord> record, std::shared_ptr<const std::string> payload) {
  return [record, payload](int fd) {
    std::size_t at = 0;
    while (at < payload->size()) {
      auto n = ::send(fd, payload->data() + at, std::min<std::size_t>(65536, payload->size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
      record->sent = at;
    }
    ++record->ended;
  };
}

// Waits (bounded) until the tunnel's relays have all ended.
bool relays_end(ListenerRuntime& runtime) {
  for (int i = 0; i < 500; ++i) {
    if (runtime.connections->live() == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A client that goes away at any point of a stream, with data in flight both ways: its relay
// ends, the far end's connection ends too, what reached the far end is exactly the start of what
// was sent (nothing reordered or doubled by the overlapping writes), and the tunnel serves on.
TEST_F(TunnelTest, AClientGoneAtAnyPointEndsItsRelayWithTheBytesInOrder) {
  auto record = std::make_shared<FarRecord>();
  TcpServer far(recording_echo(record));
  write_config(Json::array({profile("c1", *host_)}));
  connect("c1");
  auto info = tunnel("c1", "127.0.0.1", far.port());
  ASSERT_TRUE(info) << info.error();
  auto runtime = listener_runtime(info->id);
  ASSERT_TRUE(runtime);
  const std::string sent = pattern_bytes(8u << 20, 11);
  struct ClosePoint {
    const char* name;
    std::size_t send_bytes;  // sent before the close
    std::size_t read_bytes;  // of the echo read before the close
    bool reset;              // an abortive close (RST) instead of an orderly one
  };
  // An orderly close reads its echo first (unread bytes would turn it into a reset); the resets
  // leave echo unread and data on its way in both directions.
  const ClosePoint points[] = {
      {"before any byte", 0, 0, false},
      {"after one byte and its echo", 1, 1, false},
      {"after 4 MiB and their echo", 4u << 20, 4u << 20, false},
      {"reset with both directions busy", 2u << 20, 256u << 10, true},
      {"reset before any echo was read", 2u << 20, 0, true},
  };
  int ended_before = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    int fd = connect_client(info->local_port);
    ASSERT_GE(fd, 0);
    // The echo is read beside the sending, so both directions carry data at the close.
    std::thread reader([fd, &point] { (void)read_exact(fd, point.read_bytes); });
    EXPECT_TRUE(send_all(fd, std::string_view(sent).substr(0, point.send_bytes)));
    reader.join();
    if (point.reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    EXPECT_TRUE(relays_end(*runtime)) << "the relay outlived its client";
    for (int i = 0; i < 500 && record->ended.load() == ended_before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(record->ended.load(), ended_before + 1) << "the far end's connection stayed open";
    ended_before = record->ended.load();
    std::string got;
    {
      std::lock_guard lock(record->m);
      got = record->received.back();
    }
    EXPECT_LE(got.size(), point.send_bytes);
    EXPECT_TRUE(got == std::string_view(sent).substr(0, got.size())) << "the far end got other bytes than were sent";
    if (!point.reset) {
      EXPECT_EQ(got.size(), point.send_bytes) << "an orderly close lost bytes sent before it";
    }
  }
  // Still serving.
  int fd = connect_client(info->local_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "again"));
  EXPECT_EQ(read_exact(fd, 5), "again");
  ::close(fd);
}

// A client that reads nothing holds the stream back instead of buffering it: the far end can
// hand over only a bounded amount (socket buffers on each hop, the relay's pieces, the engine's
// queue and window), and once the client reads, everything arrives in order.
TEST_F(TunnelTest, AStalledClientHoldsBoundedMemoryAndLosesNothing) {
  auto record = std::make_shared<FarRecord>();
  auto payload = std::make_shared<const std::string>(pattern_bytes(256u << 20, 5));
  TcpServer far(counting_source(record, payload));
  write_config(Json::array({profile("c1", *host_)}));
  connect("c1");
  auto info = tunnel("c1", "127.0.0.1", far.port());
  ASSERT_TRUE(info) << info.error();
  int fd = connect_client(info->local_port);
  ASSERT_GE(fd, 0);
  // Stalled: the far end's sending levels off.
  std::uint64_t level = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = record->sent.load();
    if (now > 0 && now == level) break;
    level = now;
  }
  EXPECT_GT(level, 0u);
  EXPECT_LT(level, 64u << 20) << "a stalled client let the stream pile up";
  std::string got;
  EXPECT_TRUE(read_to_end(fd, got));
  ::close(fd);
  EXPECT_EQ(got.size(), payload->size());
  EXPECT_TRUE(got == *payload) << "bytes lost or out of place after the stall";
}

// Data may reach the client from the SSH connection's own thread while the socket takes it, and
// through the relay once it does not: whatever mix the far end sends, and whether the client
// reads at once or lets its socket fill, every byte arrives once and in order, and the counter
// has them all.
TEST_F(TunnelTest, ShortRepliesBesideBulkDataKeepTheirOrderAndCount) {
  struct Burst {
    const char* name;
    int small_messages;     // short writes, each alone on the wire (the far end pauses between them)
    std::size_t bulk;       // then one large write
    int small_right_after;  // then short writes at once, behind the bulk data
  };
  const Burst bursts[] = {
      {"short replies alone", 12, 0, 0},
      {"short replies, then bulk, then short ones behind it", 6, 1u << 20, 20},
      {"bulk, then short ones", 0, 3u << 20, 40},
      {"short replies again after the bulk has drained", 12, 0, 0},
  };
  std::string expected;
  std::vector<std::string> writes;  // the far end's writes in order
  std::vector<bool> pause_before;
  std::uint32_t seed = 1;
  for (const auto& b : bursts) {
    for (int i = 0; i < b.small_messages; ++i) {
      writes.push_back(pattern_bytes(1 + (seed * 37) % 200, seed));
      pause_before.push_back(true);
      ++seed;
    }
    if (b.bulk > 0) {
      writes.push_back(pattern_bytes(b.bulk, seed++));
      pause_before.push_back(false);
    }
    for (int i = 0; i < b.small_right_after; ++i) {
      writes.push_back(pattern_bytes(1 + (seed * 53) % 100, seed));
      pause_before.push_back(false);
      ++seed;
    }
  }
  for (const auto& w : writes) expected += w;
  TcpServer far([&writes, &pause_before](int fd) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (pause_before[i]) std::this_thread::sleep_for(3ms);
      if (!send_all(fd, writes[i])) return;
    }
  });
  write_config(Json::array({profile("c1", *host_, Json::array({forward_def("t", "local", "127.0.0.1", 0,
                                                                           "127.0.0.1", far.port())}))}));
  connect("c1");
  auto started = value_of(call_forward_start("c1", "t"));
  ASSERT_EQ(started["status"], "active");
  const std::uint16_t port = started["bindPort"];
  struct Reading {
    const char* name;
    bool stall;  // the client stops reading for a while mid-stream, so its socket fills
  };
  const Reading readings[] = {{"read at once", false}, {"stalled mid-stream", true}};
  std::uint64_t counted = 0;
  for (const auto& reading : readings) {
    SCOPED_TRACE(reading.name);
    int fd = connect_client(port);
    ASSERT_GE(fd, 0);
    if (reading.stall) {
      int small = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    std::string got = read_exact(fd, 64);
    if (reading.stall) std::this_thread::sleep_for(300ms);
    std::string rest;
    EXPECT_TRUE(read_to_end(fd, rest));
    ::close(fd);
    got += rest;
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, doubled or out of place";
    counted += expected.size();
    // The counter moves as the relay's last bytes are read; both ways are counted by then.
    std::uint64_t down = 0;
    for (int i = 0; i < 500 && down != counted; ++i) {
      down = row("c1", "t")["bytesDown"];
      if (down != counted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(down, counted);
  }
}

TEST_F(TunnelTest, RefusedOpenClosesTheClientAndMovesNoCounter) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array({profile("c1", *closed_host_)}));
  connect("c1");
  auto info = tunnel("c1", "127.0.0.1", echo.port());
  ASSERT_TRUE(info) << info.error();
  int fd = connect_client(info->local_port);
  ASSERT_GE(fd, 0);
  send_all(fd, "hello");
  std::string got;
  read_to_end(fd, got);
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_EQ(echo.accepted(), 0);
  auto runtime = listener_runtime(info->id);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->counters.bytes_up->load(), 0u);
  EXPECT_EQ(runtime->counters.bytes_down->load(), 0u);
  EXPECT_TRUE(exists(info->id));
}

TEST_F(TunnelTest, TwoHundredClientsAtOnce) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array({profile("c1", *host_)}));
  connect("c1");
  auto info = tunnel("c1", "localhost", echo.port());
  ASSERT_TRUE(info) << info.error();
  constexpr int kClients = 200;
  constexpr std::size_t kSize = 3000;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = connect_client(info->local_port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(send_all(fds[i], pattern_bytes(kSize, 100 + i)));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(read_exact(fds[i], kSize), pattern_bytes(kSize, 100 + i)) << i;
  }
  auto runtime = listener_runtime(info->id);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->connections->live(), static_cast<std::size_t>(kClients));
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(runtime->counters.bytes_up->load(), kClients * kSize);
  EXPECT_EQ(runtime->counters.bytes_down->load(), kClients * kSize);
  EXPECT_EQ(echo.accepted(), kClients);
}

TEST_F(TunnelTest, StopWithOpenConnectionsAnswersOnceTheyEnded) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array({profile("c1", *host_)}));
  connect("c1");
  auto info = tunnel("c1", "127.0.0.1", echo.port());
  ASSERT_TRUE(info) << info.error();
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_client(info->local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "x"));
    ASSERT_EQ(read_exact(fd, 1), "x");
    fds.push_back(fd);
  }
  auto runtime = listener_runtime(info->id);
  ASSERT_TRUE(runtime);
  auto tasks_before = runtime->connections->live();
  EXPECT_EQ(tasks_before, 3u);
  EXPECT_TRUE(exists(info->id));
  auto stopped = run(stop_tunnel(state_, info->id));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(exists(info->id));
  EXPECT_TRUE(runtime->accept_task->finished());
  for (int fd : fds) {
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(port_is_free(info->local_port));
  auto again = call_tunnel_stop(info->id);
  EXPECT_EQ(error_of(again).code, "not_found");
  EXPECT_EQ(error_of(again).message, "Tunnel not found");
}

TEST_F(TunnelTest, TwoStartsOfOneDefinitionRegisterOneRuntime) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array(
      {profile("c1", *host_, Json::array({forward_def("f", "local", "127.0.0.1", 0, "127.0.0.1", echo.port())}))}));
  connect("c1");
  std::vector<CommandOutcome> outcomes;
  support::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto one = [](std::shared_ptr<app::AppState> s, std::vector<CommandOutcome>* out) -> asio::awaitable<void> {
      auto start = forward_start_command(s, "c1", "f", app::session_closer(s));
      out->push_back(answer(co_await std::move(start), map_forward_start_error));
    };
    asio::co_spawn(ex, one(state_, &outcomes), asio::detached);
    asio::co_spawn(ex, one(state_, &outcomes), asio::detached);
    co_return;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  int views = 0;
  for (auto& o : outcomes) {
    if (std::holds_alternative<json::OrderedJson>(o)) {
      ++views;
      EXPECT_EQ(std::get<json::OrderedJson>(o)["status"], "active");
    } else {
      EXPECT_EQ(error_of(o).code, "forward");
      EXPECT_EQ(error_of(o).message, "Forward is already active");
    }
  }
  EXPECT_GE(views, 1);
  EXPECT_EQ(listener_count(), 1u);
}

TEST_F(TunnelTest, FailedStartsLeaveNothingBehind) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array({profile("c1", *host_)}));
  // No session: refused after the bind, and the port is free again.
  const std::uint16_t port = support::free_port();
  auto none = call_tunnel_start("c1", port, "127.0.0.1", echo.port());
  EXPECT_EQ(error_of(none).code, "not_found");
  EXPECT_EQ(error_of(none).message, "SSH connection not found");
  EXPECT_TRUE(port_is_free(port));
  EXPECT_EQ(listener_count(), 0u);

  connect("c1");
  auto taken = call_tunnel_start("c1", echo.port(), "127.0.0.1", echo.port());
  EXPECT_EQ(error_of(taken).code, "forward");
  EXPECT_EQ(error_of(taken).message, "Could not bind loopback tunnel: Address already in use");
  EXPECT_EQ(listener_count(), 0u);
  // The lock is free again: a good start works.
  auto good = value_of(call_tunnel_start("c1", 0, " 127.0.0.1 ", echo.port(), "  "));
  EXPECT_TRUE(std::string(good["id"]).starts_with("tunnel-"));
  EXPECT_GT(good["local_port"], 0);
  EXPECT_EQ(good.size(), 2u);
}

TEST_F(TunnelTest, AnUnansweredOpenLetsGoOfTheSessionAtItsBound) {
  StuckListener stuck;
  TcpServer echo(TcpServer::echo());
  write_config(Json::array({profile("c1", *host_)}));
  connect("c1");
  auto slow = tunnel("c1", "127.0.0.1", stuck.port());
  ASSERT_TRUE(slow) << slow.error();
  auto fast = tunnel("c1", "127.0.0.1", echo.port());
  ASSERT_TRUE(fast) << fast.error();
  int held = connect_client(slow->local_port);
  ASSERT_GE(held, 0);
  // The second open queues behind the unanswered one. Its own bound runs out 6 s after the
  // first one's: it can only succeed if the first let go at its bound, not at the engine's
  // later time-out.
  std::this_thread::sleep_for(6s);
  int fd = connect_client(fast->local_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "ping"));
  EXPECT_EQ(read_exact(fd, 4), "ping");
  ::close(fd);
  EXPECT_TRUE(closed_by_peer(held));
  ::close(held);
  auto runtime = listener_runtime(slow->id);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->counters.bytes_up->load(), 0u);
  EXPECT_EQ(runtime->counters.bytes_down->load(), 0u);
}

// Descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (bounded) until the process holds no more descriptors than `limit`.
bool descriptors_back_to(std::size_t limit) {
  for (int i = 0; i < 500; ++i) {
    if (open_descriptors() <= limit) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Clients are accepted on the SSH connection's own thread, where their opens start (the first
// one under the session's lock, the others waiting for it on the runtime). Whatever ends while
// they are accepted and opened, every client is closed, the session's lock is let go, stop
// completes, no descriptor is left and no byte counted that did not pass.
TEST_F(TunnelTest, AnEndWhileClientsAreAcceptedAndOpenedLeavesNothingBehind) {
  enum class End { client_resets, client_closes_after_sending, tunnel_stops, connection_ends };
  struct Point {
    const char* name;
    End end;
    bool stuck;  // the destination never answers, so the opens wait for the server
  };
  // The connection's end comes last: it leaves the session unusable.
  const Point points[] = {
      {"a client resets before its open", End::client_resets, false},
      {"a client closes right after sending", End::client_closes_after_sending, false},
      {"the tunnel stops while opens wait", End::tunnel_stops, true},
      {"the connection ends while opens wait", End::connection_ends, true},
  };
  StuckListener stuck;
  TcpServer echo(TcpServer::echo());
  write_config(Json::array({profile("c1", *host_)}));
  connect("c1");
  auto session = run(session::lookup_session(state_->sessions, "c1"));
  ASSERT_TRUE(session) << session.error();
  auto handle = session->client;
  // The lock is free again within 3 s, far less than an open's bound.
  auto lock_let_go = [&] {
    for (int i = 0; i < 300; ++i) {
      if (auto guard = handle->lock.try_lock()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    auto info = tunnel("c1", "127.0.0.1", point.stuck ? stuck.port() : echo.port());
    ASSERT_TRUE(info) << info.error();
    // Counted with the tunnel's listener, which its stop closes.
    const auto descriptors = open_descriptors() - 1;
    auto runtime = listener_runtime(info->id);
    ASSERT_TRUE(runtime);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
      int fd = connect_client(info->local_port);
      ASSERT_GE(fd, 0);
      if (point.end == End::client_resets) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        continue;
      }
      ASSERT_TRUE(send_all(fd, "x"));
      // Closed by what ends, well before an open's own bound would close it.
      set_read_timeout(fd, 3);
      if (point.end == End::client_closes_after_sending) {
        ::close(fd);
        continue;
      }
      clients.push_back(fd);
    }
    if (point.stuck) {
      // The first open holds the session's lock while it waits for the server.
      bool held = false;
      for (int i = 0; i < 300 && !held; ++i) {
        if (!handle->lock.try_lock()) {
          held = true;
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
      ASSERT_TRUE(held) << "no open started";
    }
    std::uint64_t sentinel_bytes = 0;
    if (!point.stuck) {
      // Clients are accepted in order: once a later one has its echo, those before it were
      // taken and their opens have started.
      int fd = connect_client(info->local_port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, "ping"));
      EXPECT_EQ(read_exact(fd, 4), "ping");
      ::close(fd);
      sentinel_bytes = 4;
    }
    if (point.end == End::connection_ends) {
      handle->connection->close();
      for (int fd : clients) EXPECT_TRUE(closed_by_peer(fd));
      // Clients of a tunnel whose connection has gone are closed at once, until it stops.
      int late = connect_client(info->local_port);
      ASSERT_GE(late, 0);
      EXPECT_TRUE(closed_by_peer(late));
      ::close(late);
    }
    if (point.end == End::tunnel_stops || point.end == End::connection_ends) {
      auto stopped = run(stop_tunnel(state_, info->id));
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_TRUE(runtime->accept_task->finished());
      EXPECT_TRUE(lock_let_go()) << "the session's lock stayed held";
      for (int fd : clients) EXPECT_TRUE(closed_by_peer(fd));
    } else {
      EXPECT_TRUE(relays_end(*runtime)) << "a relay outlived its client";
      EXPECT_TRUE(lock_let_go()) << "the session's lock stayed held";
    }
    for (int fd : clients) ::close(fd);
    if (point.end == End::client_closes_after_sending) {
      // Each client's byte went out with its open; an echo may have reached a closed socket.
      EXPECT_EQ(runtime->counters.bytes_up->load(), 3 + sentinel_bytes);
      EXPECT_GE(runtime->counters.bytes_down->load(), sentinel_bytes);
      EXPECT_LE(runtime->counters.bytes_down->load(), 3 + sentinel_bytes);
    } else {
      EXPECT_EQ(runtime->counters.bytes_up->load(), sentinel_bytes);
      EXPECT_EQ(runtime->counters.bytes_down->load(), sentinel_bytes);
    }
    if (exists(info->id)) {
      auto stopped = run(stop_tunnel(state_, info->id));
      ASSERT_TRUE(stopped) << stopped.error();
    }
    EXPECT_EQ(runtime->connections->live(), 0u);
    EXPECT_TRUE(port_is_free(info->local_port));
    EXPECT_TRUE(descriptors_back_to(descriptors)) << "descriptors left open: " << open_descriptors() << " against "
                                                  << descriptors;
  }
}

TEST_F(TunnelTest, ADisconnectStopsTheSessionsRuntimesAndFreesTheirPorts) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array(
      {profile("c1", *host_, Json::array({forward_def("f", "local", "::1", 0, "127.0.0.1", echo.port())})),
       profile("c2", *host_)}));
  connect("c1");
  connect("c2");
  auto view = value_of(call_forward_start("c1", "f"));
  ASSERT_EQ(view["status"], "active");
  // Bind host "::1" listens on IPv4 loopback and is reported as saved.
  EXPECT_EQ(view["bindHost"], "::1");
  const std::uint16_t forward_port = view["bindPort"];
  auto t1 = tunnel("c1", "127.0.0.1", echo.port());
  ASSERT_TRUE(t1) << t1.error();
  auto other = tunnel("c2", "127.0.0.1", echo.port());
  ASSERT_TRUE(other) << other.error();
  int fd = connect_client(forward_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "y"));
  ASSERT_EQ(read_exact(fd, 1), "y");

  disconnect("c1");
  EXPECT_EQ(listener_count(), 1u);
  EXPECT_FALSE(exists("f"));
  EXPECT_FALSE(exists(t1->id));
  EXPECT_TRUE(exists(other->id));
  EXPECT_TRUE(port_is_free(forward_port));
  EXPECT_TRUE(port_is_free(t1->local_port));
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  EXPECT_EQ(row("c1", "f")["status"], "stopped");
}

}  // namespace
}  // namespace otl::forward::testing
