// The fixture's own promises that tests lean on: a test's configuration line replaces the
// default of its keyword, a restart answers on the same port with the new key, and the port
// probes give up at their bound where a listener never completes a connection or never speaks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"
#include "otl/test/tcp.hpp"

namespace {

namespace support = otl::test::support;
using namespace std::chrono_literals;

// The value sshd runs with for a keyword (lower case), for a connection of the test user.
std::string effective(const support::Sshd& sshd, const std::string& keyword) {
  auto r = support::run_command({"/usr/sbin/sshd", "-T", "-f", (sshd.dir() / "sshd_config").string(), "-C",
                                 std::string("user=") + support::kTestUser + ",host=localhost,addr=127.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string prefix = keyword + " ";
  std::string::size_type at = 0;
  while (at < r.output.size()) {
    auto end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    auto line = r.output.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    at = end + 1;
  }
  return "";
}

TEST(SshdFixture, ATestsLineReplacesTheDefaultOfItsKeyword) {
  struct Case {
    std::vector<std::string> extra;
    const char* keyword;
    const char* value;
  };
  const Case cases[] = {
      {{"AllowTcpForwarding local"}, "allowtcpforwarding", "local"},
      {{"allowtcpforwarding no"}, "allowtcpforwarding", "no"},
      // Taken twice sshd would refuse to start.
      {{"Subsystem sftp /usr/lib/openssh/sftp-server"}, "subsystem", "sftp /usr/lib/openssh/sftp-server"},
      // A Match block still narrows what the defaults allow.
      {{"Match all", "AllowTcpForwarding remote"}, "allowtcpforwarding", "remote"},
      {{}, "allowtcpforwarding", "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? std::string("defaults") : c.extra.back());
    support::SshdOptions options;
    options.extra_config = c.extra;
    support::Sshd sshd(options);
    EXPECT_EQ(effective(sshd, c.keyword), c.value);
    EXPECT_EQ(support::first_line_from_port(sshd.port(), 10s).rfind("SSH-2.0-OpenSSH", 0), 0u);
  }
}

// The listener never lets go of its port: the same process serves each new key.
TEST(SshdFixture, ANewHostKeyIsServedOnTheSamePortByTheSameListener) {
  support::Sshd sshd;
  const auto port = sshd.port();
  const auto pid = sshd.pid();
  auto before = sshd.host_key_fingerprint();
  for (int i = 0; i < 3; ++i) {
    sshd.replace_host_key();
    EXPECT_EQ(sshd.port(), port);
    EXPECT_EQ(sshd.pid(), pid);
    EXPECT_EQ(support::first_line_from_port(port, 10s).rfind("SSH-2.0-OpenSSH", 0), 0u);
    const auto now = sshd.host_key_fingerprint();
    EXPECT_NE(now, before);
    before = now;
  }
}

// A listener whose accept queue is full drops new handshakes; a blocking connect would retry
// for minutes. A listener that accepts and never speaks gives no line.
TEST(SshdFixture, PortProbesGiveUpAtTheirBound) {
  std::uint16_t port = 0;
  int listener = support::listen_loopback(port, 0);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(fd);
  }
  EXPECT_FALSE(support::wait_for_port(port, 500ms));
  EXPECT_EQ(support::first_line_from_port(port, 500ms), "");
  support::SilentListener silent;
  EXPECT_EQ(support::first_line_from_port(silent.port(), 500ms), "");
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
