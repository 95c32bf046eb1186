// SOCKS5 dynamic forwards through a real sshd, driven by a client that writes raw bytes.
#include <cerrno>

#include "forward_fixture.hpp"
#include "otl/forward/socks.hpp"

namespace otl::forward::testing {
namespace {

// Speaks SOCKS5 by hand to a dynamic forward and compares what comes back byte for byte. Small
// builders turn numbers into greeting and request strings; a test sends them through a plain
// socket, then either reads until the proxy closes or goes on to relay data to a TCP server behind
// the SSH host. How the connection closes is part of the result, as a reset can mean that the
// proxy left input unread.
class SocksTest : public ForwardTest {
 protected:
  static void SetUpTestSuite() { host_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static support::Sshd* host_;
};
support::Sshd* SocksTest::host_ = nullptr;

// Built byte by byte because the messages contain zeros, at which a string made from a plain
// literal would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}
// High byte first, as the protocol wants it: 8080 gives 31, 144.
std::string port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xff}); }
// Version 5, one method offered, method 0 (no authentication).
const std::string kHello = bytes({5, 1, 0});
// Version 5, command 1 (connect), a reserved 0, address type 1 (IPv4), the address, then the port.
std::string connect_v4(std::uint16_t port) { return bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port); }

enum class End { clean, reset, timeout };

// Reads everything until the proxy closes: a clean end of stream, a reset (it closed with bytes
// of ours unread), or the read time-out (it never closed).
End read_until_closed(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return End::clean;
    // EAGAIN is how a receive time-out on the socket reports itself; other errors count as a
    // reset.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? End::timeout : End::reset;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(SocksTest, NegotiationAnswersByteForByte) {
  TcpServer echo(TcpServer::echo());
  write_config(Json::array({profile("c1", *host_, Json::array({forward_def("s", "dynamic", "", 0, "", 0)}))}));
  connect("c1");
  auto view = value_of(call_forward_start("c1", "s"));
  ASSERT_EQ(view["status"], "active");
  const std::uint16_t port = view["bindPort"];
  EXPECT_EQ(view["label"], "SOCKS5 127.0.0.1:" + std::to_string(port));
  const std::uint16_t closed_port = support::free_port();

  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
    bool drains;  // the client's extra bytes are read, so the close is clean
  };
  const std::string ok_method = bytes({5, 0});
  // Each reply is all that arrives before the close. "bind" gets the method answer 5, 0 and then
  // reply code 7 (command not supported); "socks4" gets nothing, as its first byte is not 5; the
  // name that is not UTF-8 gets the method answer and no reply code.
  const Case cases[] = {
      {"only user and password", bytes({5, 1, 2}), bytes({5, 0xff}), false},
      {"socks4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", false},
      {"bind", kHello + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), ok_method + socks_reply(7), true},
      {"udp associate", kHello + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), ok_method + socks_reply(7), true},
      {"address type 5", kHello + bytes({5, 1, 0, 5}), ok_method + socks_reply(8), true},
      {"empty name", kHello + bytes({5, 1, 0, 3, 0, 0, 80}), ok_method + socks_reply(5), false},
      {"port 0", kHello + connect_v4(0), ok_method + socks_reply(5), false},
      {"name not utf-8", kHello + bytes({5, 1, 0, 3, 2, 0xff, 0xfe, 0, 80}), ok_method, false},
      {"unreachable", kHello + connect_v4(closed_port), ok_method + socks_reply(5), false},
  };
  for (const auto& c : cases) {
    int fd = connect_client(port);
    ASSERT_GE(fd, 0) << c.name;
    std::string sent = c.sent;
    // 40 bytes beyond the request. Left unread they would turn the proxy's close into a reset, so
    // a clean end shows it took them in first.
    if (c.drains) sent += std::string(40, 'j');
    ASSERT_TRUE(send_all(fd, sent)) << c.name;
    std::string got;
    auto end = read_until_closed(fd, got);
    if (c.drains) {
      EXPECT_EQ(end, End::clean) << c.name;
    } else {
      EXPECT_NE(end, End::timeout) << c.name;
    }
    EXPECT_EQ(got, c.reply) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(echo.accepted(), 0);

  // A greeting and then silence: answered, then closed at the negotiation bound.
  int fd = connect_client(port);
  ASSERT_TRUE(send_all(fd, kHello));
  std::string got;
  // Holds only if the negotiation bound is shorter than the client's read time-out; otherwise the
  // result would be End::timeout.
  EXPECT_EQ(read_until_closed(fd, got), End::clean);
  EXPECT_EQ(got, ok_method);
  ::close(fd);

  auto runtime = listener_runtime("s");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->counters.bytes_up->load(), 0u);
  EXPECT_EQ(runtime->counters.bytes_down->load(), 0u);
}

TEST_F(SocksTest, ConnectRelaysSixtyFourMebibytes) {
  TcpServer digest(TcpServer::digest());
  write_config(
      Json::array({profile("c1", *host_, Json::array({forward_def("s", "dynamic", "localhost", 0, "", 0)}))}));
  connect("c1");
  auto view = value_of(call_forward_start("c1", "s"));
  ASSERT_EQ(view["status"], "active");
  // A second start answers the same proxy.
  EXPECT_EQ(value_of(call_forward_start("c1", "s"))["bindPort"], view["bindPort"]);
  EXPECT_EQ(listener_count(), 1u);

  int fd = connect_client(view["bindPort"]);
  ASSERT_GE(fd, 0);
  // By name: the SSH server resolves it.
  const std::string name = "localhost";
  // Greeting and request go out together, 3 + 16 bytes (4, the length byte, 9 for the name, 2 for
  // the port), so the proxy must keep what follows the greeting.
  ASSERT_TRUE(send_all(fd, kHello + bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name +
                               port_bytes(digest.port())));
  EXPECT_EQ(read_exact(fd, 2), bytes({5, 0}));
  EXPECT_EQ(read_exact(fd, 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::string sent = pattern_bytes(64u << 20, 9);
  ASSERT_TRUE(send_all(fd, sent));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  EXPECT_TRUE(read_to_end(fd, answer));
  ::close(fd);
  EXPECT_EQ(answer, digest_hex(sent) + "\n");
  auto r = row("c1", "s");
  // Payload only, 64 << 20 = 67108864 bytes; the 19 handshake bytes are left out.
  EXPECT_EQ(r["bytesUp"], sent.size());
  EXPECT_EQ(r["bytesDown"], answer.size());

  EXPECT_TRUE(value_of(call_tunnel_stop("s")).is_null());
  EXPECT_EQ(row("c1", "s")["status"], "stopped");
  // Checked without a wait, unlike a remote forward's port: the local listener must be closed by
  // the time the stop answers.
  EXPECT_TRUE(port_is_free(view["bindPort"]));
}

TEST_F(SocksTest, OnlyLoopbackBindsAndABusyPortIsRefused) {
  TcpServer busy(TcpServer::echo());
  write_config(Json::array({profile(
      "c1", *host_,
      Json::array({forward_def("wide", "dynamic", "0.0.0.0", 0, "", 0),
                   forward_def("taken", "dynamic", " 127.0.0.1 ", busy.port(), "", 0)}))}));
  connect("c1");
  auto wide = call_forward_start("c1", "wide");
  EXPECT_EQ(error_of(wide).code, "EINVAL");
  EXPECT_EQ(error_of(wide).message, "Dynamic forwards must bind a loopback address");
  auto w = row("c1", "wide");
  EXPECT_EQ(w["status"], "unsupported");
  EXPECT_EQ(w["exposed"], true);
  auto taken = call_forward_start("c1", "taken");
  EXPECT_EQ(error_of(taken).code, "forward");
  EXPECT_EQ(error_of(taken).message, "Could not bind SOCKS5 listener on 127.0.0.1:" + std::to_string(busy.port()) +
                                         ": Address already in use");
  EXPECT_EQ(listener_count(), 0u);
}

}  // namespace
}  // namespace otl::forward::testing
