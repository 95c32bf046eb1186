// Remote forwards through a real sshd on 127.0.0.1: the host listens, forwarded connections
// come back over the session and are relayed to TCP servers of the test.
#include "forward_fixture.hpp"
#include "otl/forward/remote.hpp"

namespace otl::forward::testing {
namespace {

// Drives remote forwards end to end: a test saves a profile, connects, starts the forward by id,
// then plays the outside client by opening plain sockets to the port the host listens on. The
// bytes come back over the session to a TCP server of the test, so the answer, the forward's row
// and the host's ports can be checked from one process. One sshd serves the whole suite, which is
// why a test that freezes its sessions must leave them thawed.
class RemoteTest : public ForwardTest {
 protected:
  static void SetUpTestSuite() {
    support::SshdOptions options;
    options.extra_config = {"GatewayPorts clientspecified"};
    host_ = new support::Sshd(options);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static support::Sshd* host_;

  void SetUp() override {
    ForwardTest::SetUp();
    frozen_ = false;
  }
  void TearDown() override {
    // True here only when a test left between freeze() and thaw(). The host outlives the test, so
    // the next one would meet frozen sessions.
    if (frozen_) host_->thaw_sessions();
    ForwardTest::TearDown();
  }
  void freeze() {
    host_->freeze_sessions();
    frozen_ = true;
  }
  void thaw() {
    host_->thaw_sessions();
    frozen_ = false;
  }

  std::shared_ptr<RemoteForwardRuntime> remote_runtime(const std::string& id) {
    // State and id are parameters, not captures: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object, which may be gone after a suspension. The
    // same holds for registered().
    return run([](std::shared_ptr<app::AppState> s, std::string id) -> asio::awaitable<std::shared_ptr<RemoteForwardRuntime>> {
      auto map = co_await s->remote_forwards.lock();
      auto it = map->find(id);
      co_return it == map->end() ? nullptr : it->second;
    }(state_, id));
  }
  bool registered(const std::string& id) {
    return run([](std::shared_ptr<app::AppState> s, std::string id) -> asio::awaitable<bool> {
      auto registry = co_await s->sessions.lock();
      co_return registry->contains(id);
    }(state_, id));
  }

  bool frozen_ = false;
};
support::Sshd* RemoteTest::host_ = nullptr;

// Sends the bytes through a connection to host:port, half-closes, and answers what came back
// (the digest server's line), or "" when the connection was refused or closed without one.
std::string digest_through(const char* address, std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  set_read_timeout(fd);
  std::string got;
  // A digest of the whole input cannot be given before the half-close marks its end. A failed send
  // skips the read and yields "".
  if (send_all(fd, bytes)) {
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd, got);
  }
  ::close(fd);
  return got;
}

// The host lets go of a listener shortly after the cancel's reply; bounded wait for it.
bool becomes_free(std::uint16_t port) {
  // 100 tries 100 ms apart: gives up after about 10 s, while a port already free is reported at
  // once.
  for (int i = 0; i < 100; ++i) {
    if (port_is_free(port)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(RemoteTest, PortZeroRelaysCountsAndStops) {
  TcpServer digest(TcpServer::digest());
  write_config(Json::array(
      {profile("c1", *host_, Json::array({forward_def("r", "remote", "127.0.0.1", 0, "127.0.0.1", digest.port())}))}));
  connect("c1");
  auto view = value_of(call_forward_start("c1", "r"));
  ASSERT_EQ(view["status"], "active") << view.dump();
  EXPECT_EQ(view["configuredBindPort"], 0);
  const std::uint16_t port = view["bindPort"];
  ASSERT_NE(port, 0);
  EXPECT_FALSE(view["exposed"].get<bool>());
  auto first = remote_runtime("r");

  const auto payload = pattern_bytes(3 << 20, 7);
  EXPECT_EQ(digest_through("127.0.0.1", port, payload), digest_hex(payload) + "\n");
  auto after = row("c1", "r");
  // Up is the direction from the connecting client to the destination, here 3 << 20 = 3145728
  // bytes. Down is the digest line: 64 hex digits and the newline make 65.
  EXPECT_EQ(after["bytesUp"], payload.size());
  EXPECT_EQ(after["bytesDown"], 65u);

  // Running already: the same runtime answers, no second listener is asked for.
  auto again = value_of(call_forward_start("c1", "r"));
  EXPECT_EQ(again["bindPort"], port);
  // Equal pointers show that the second start built no new runtime; an equal port alone would not.
  EXPECT_EQ(remote_runtime("r"), first);

  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(call_tunnel_stop("r")));
  EXPECT_EQ(row("c1", "r")["status"], "stopped");
  // The wait comes before the connection attempt, since the host may still accept for a moment
  // after the stop has answered.
  EXPECT_TRUE(becomes_free(port));
  EXPECT_EQ(digest_through("127.0.0.1", port, "late"), "");
  EXPECT_EQ(digest.accepted(), 1);
}

TEST_F(RemoteTest, RefusalsAndChecks) {
  // sshd runs on this same machine, so a port held by the test is taken for the host too.
  TcpServer taken(TcpServer::echo());  // a port the host already listens on
  // Hosts made only of white space count as empty, the wide space U+3000 included. The saved
  // config may hold them; it is the start that refuses them.
  write_config(Json::array({profile(
      "c1", *host_,
      Json::array({forward_def("taken", "remote", "127.0.0.1", taken.port(), "127.0.0.1", 80),
                   forward_def("blank-bind", "remote", " \t", 0, "127.0.0.1", 80),
                   forward_def("blank-dest", "remote", "127.0.0.1", 0, "\u3000", 80),
                   forward_def("no-dest-port", "remote", "127.0.0.1", 0, "127.0.0.1", 0)}))}));
  connect("c1");
  struct Case {
    const char* id;
    const char* code;
    const char* message;  // the start of it
    // Whether the row keeps the failure: a refusal by the host is recorded, a definition rejected
    // by the checks is not.
    bool recorded;
  };
  const Case cases[] = {
      {"taken", "forward", "Remote forward was refused (", true},
      {"blank-bind", "EINVAL", "Remote forward bind host must not be empty", false},
      {"blank-dest", "EINVAL", "Remote forward destination host must not be empty", false},
      {"no-dest-port", "EINVAL", "Remote forward destination port must be between 1 and 65535", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto e = error_of(call_forward_start("c1", c.id));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.message;
    auto shown = row("c1", c.id);
    EXPECT_EQ(shown["status"], "stopped");
    if (c.recorded) {
      EXPECT_EQ(shown["error"], e.message);
      EXPECT_EQ(shown["errorCode"], c.code);
    } else {
      EXPECT_TRUE(shown["error"].is_null());
    }
  }
  auto refused = error_of(call_forward_start("c1", "taken"));
  EXPECT_NE(refused.message.find("; the port may already be in use or the server may have disabled remote forwarding"),
            std::string::npos);
  EXPECT_EQ(error_of(call_forward_start("gone", "taken")).code, "not_found");
}

TEST_F(RemoteTest, ForwardingDisabledOnTheHostIsRefused) {
  support::SshdOptions options;
  // sshd then permits forwards of the local kind only and refuses the listen request, though port
  // 0 itself is no obstacle.
  options.extra_config = {"AllowTcpForwarding local"};
  support::Sshd local_only(options);
  write_config(Json::array(
      {profile("c1", local_only, Json::array({forward_def("r", "remote", "127.0.0.1", 0, "127.0.0.1", 80)}))}));
  connect("c1");
  auto e = error_of(call_forward_start("c1", "r"));
  EXPECT_EQ(e.code, "forward");
  EXPECT_EQ(e.message.rfind("Remote forward was refused (", 0), 0u) << e.message;
  EXPECT_EQ(row("c1", "r")["errorCode"], "forward");
  // local_only is destroyed when the test body ends, before TearDown, so the session has to be
  // closed while its host still runs.
  disconnect("c1");
}

TEST_F(RemoteTest, RefusedDestinationLeavesCountersStill) {
  const std::uint16_t closed = support::free_port();
  write_config(Json::array(
      {profile("c1", *host_, Json::array({forward_def("r", "remote", "127.0.0.1", 0, "127.0.0.1", closed)}))}));
  connect("c1");
  auto view = value_of(call_forward_start("c1", "r"));
  const std::uint16_t port = view["bindPort"];
  // The host accepts this client before the destination is tried, so the refusal shows as a close
  // without an answer, not as a failed connect.
  EXPECT_EQ(digest_through("127.0.0.1", port, "hello"), "");
  auto after = row("c1", "r");
  EXPECT_EQ(after["status"], "active");
  EXPECT_EQ(after["bytesUp"], 0);
  EXPECT_EQ(after["bytesDown"], 0);
  EXPECT_EQ(after["connections"], 0);

  // A disconnect stops the running forward with the session.
  disconnect("c1");
  EXPECT_TRUE(becomes_free(port));
  EXPECT_FALSE(remote_runtime("r"));
}

// Both listen on one port, each on its own address; the channel's connected address picks.
TEST_F(RemoteTest, OnePortTwoAddressesReachTheirOwnDestinations) {
  TcpServer first(TcpServer::digest());
  TcpServer second(TcpServer::echo());
  const std::uint16_t port = support::free_port();
  write_config(Json::array({profile(
      "c1", *host_,
      Json::array({forward_def("a", "remote", "127.0.0.1", port, "127.0.0.1", first.port()),
                   forward_def("b", "remote", "127.0.0.2", port, "127.0.0.1", second.port())}))}));
  connect("c1");
  ASSERT_EQ(value_of(call_forward_start("c1", "a"))["bindPort"], port);
  ASSERT_EQ(value_of(call_forward_start("c1", "b"))["bindPort"], port);
  // The two kinds of server make a mix-up visible: the digest line can only come from the first,
  // the bare text from the second.
  EXPECT_EQ(digest_through("127.0.0.1", port, "one"), digest_hex("one") + "\n");
  EXPECT_EQ(digest_through("127.0.0.2", port, "two"), "two");
  EXPECT_EQ(first.accepted(), 1);
  EXPECT_EQ(second.accepted(), 1);
}

// The host takes the request but answers only once thawed: the start gives up at 5 s and the
// session stays; the late grant is cancelled in the background, and the next request on the
// session gets its own reply, not the late one.
TEST_F(RemoteTest, FixedPortTimeOutKeepsTheSessionAndCancelsTheLateListener) {
  TcpServer digest(TcpServer::digest());
  const std::uint16_t fixed = support::free_port();
  write_config(Json::array({profile(
      "c1", *host_,
      Json::array({forward_def("fixed", "remote", "127.0.0.1", fixed, "127.0.0.1", digest.port()),
                   forward_def("after", "remote", "127.0.0.1", 0, "127.0.0.1", digest.port())}))}));
  connect("c1");
  freeze();
  auto e = error_of(call_forward_start("c1", "fixed"));
  // Thawed before the checks, so the host's late grant for the fixed port may arrive while the
  // next start is waiting for its own reply.
  thaw();
  EXPECT_EQ(e.code, "ETIMEDOUT");
  EXPECT_EQ(e.message,
            "\u8fdc\u7aef\u8f6c\u53d1\u8bf7\u6c42\u8d85\u65f6\uff1athe server did not answer the remote forward request "
            "within 5 seconds; the session stays connected");
  auto shown = row("c1", "fixed");
  EXPECT_EQ(shown["status"], "stopped");
  EXPECT_EQ(shown["errorCode"], "ETIMEDOUT");
  EXPECT_TRUE(registered("c1"));

  auto view = value_of(call_forward_start("c1", "after"));
  ASSERT_EQ(view["status"], "active");
  const std::uint16_t port = view["bindPort"];
  // A grant for a fixed port carries no port number, one for port 0 does. A late reply taken for
  // this one could therefore show as 0 or as the fixed port.
  ASSERT_NE(port, 0);
  ASSERT_NE(port, fixed);
  EXPECT_EQ(digest_through("127.0.0.1", port, "after thaw"), digest_hex("after thaw") + "\n");
  EXPECT_TRUE(becomes_free(fixed));
  EXPECT_EQ(digest_through("127.0.0.1", fixed, "nobody"), "");
}

// The same freeze, but with port 0 the number is known only from the reply, so at the time-out
// there is no port to cancel by. Here the session does not survive.
TEST_F(RemoteTest, PortZeroTimeOutClosesTheSession) {
  write_config(Json::array(
      {profile("c1", *host_, Json::array({forward_def("r", "remote", "127.0.0.1", 0, "127.0.0.1", 80)}))}));
  connect("c1");
  freeze();
  auto e = error_of(call_forward_start("c1", "r"));
  thaw();
  EXPECT_EQ(e.code, "ETIMEDOUT");
  EXPECT_EQ(e.message, "Remote forward request timed out after 5 seconds");
  EXPECT_FALSE(registered("c1"));
  EXPECT_EQ(row("c1", "r")["errorCode"], "ETIMEDOUT");
}

}  // namespace
}  // namespace otl::forward::testing
