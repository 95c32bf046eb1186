// The stop request against files laid out by the test, and against a lock the test holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "otl/agent_files/stop_request.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using otl::agent::parse_address_only;
using otl::agent::request_daemon_stop;
using otl::test::support::TempDir;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The address goes in unescaped, so a backslash sequence in it is decoded by the JSON reader:
// "\\n" in a test's C++ source becomes a newline in the parsed address.
std::string descriptor(const std::string& address) {
  return R"({"transport":"tcp","address":")" + address + R"(","protocol":1,"pid":1,"tokenFile":"token"})";
}

// Holds agent/bridge.lock as a serving host does.
struct HeldLock {
  // Stays -1 if the file cannot be opened or the lock is already taken, so tests assert on it
  // before they rely on the lock.
  int fd = -1;
  explicit HeldLock(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldLock() {
    // Closing the descriptor gives up the lock, since it was not duplicated.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST(StopRequest, NoAgentDirectory) {
  TempDir data;
  std::ostringstream out;
  ASSERT_TRUE(request_daemon_stop(data.path(), out));
  EXPECT_EQ(out.str(), "otld: not running (no endpoint at " + (data / "agent/endpoint.json").string() + ")\n");
  // The request must not create the directory as a side effect, for instance while trying to write
  // a stop file.
  EXPECT_FALSE(fs::exists(data / "agent"));
}

TEST(StopRequest, StaleDescriptorsAreRemoved) {
  // No listener is started on this port, so a connect to it is refused, which is how a dead host
  // looks.
  const int closed_port = otl::test::support::free_port();
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    const char* name;
    std::string bytes;
    bool token;
  };
  // Descriptors that cannot be used are treated like those of a dead host: a foreign address,
  // broken JSON, a repeated key or trailing text all end in removal. No lock is held in these
  // cases, so nothing speaks for a running host.
  const std::vector<Case> cases = {
      {"dead loopback address", descriptor(dead), true},
      {"no token file", descriptor(dead), false},
      {"blanks and a newline around", descriptor("  " + dead + "\\n"), true},
      {"not loopback, never connected", descriptor("10.1.2.3:4000"), true},
      {"IPv4-mapped loopback is not loopback", descriptor("[::ffff:127.0.0.1]:4000"), true},
      {"not JSON", "garbage", true},
      {"address given twice", R"({"address":"127.0.0.1:1","address":"127.0.0.1:2"})", true},
      {"text after the object", descriptor(dead) + "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    write(data / "agent/endpoint.json", c.bytes);
    // A missing token must not turn the cleanup into an error; one case leaves it out.
    if (c.token) write(data / "agent/token", "t\n");
    // A leftover from an earlier request. If it stayed, it could stop the next daemon that watches
    // for it.
    write(data / "agent/otld.stop", "stop\n");
    std::ostringstream out;
    auto r = request_daemon_stop(data.path(), out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out.str(), "otld: not running (stale descriptor removed)\n");
    EXPECT_FALSE(fs::exists(data / "agent/endpoint.json"));
    EXPECT_FALSE(fs::exists(data / "agent/token"));
    EXPECT_FALSE(fs::exists(data / "agent/otld.stop"));
  }
}

TEST(StopRequest, AddressOnlyReader) {
  // The "address" inside the nested array is ignored, both as a duplicate and for its wrong type;
  // only the top-level key counts.
  EXPECT_EQ(*parse_address_only(R"({"address":"127.0.0.1:5","other":[1,{"address":3}]})"), "127.0.0.1:5");
  // Whitespace around the object is accepted, but blanks inside the value are returned untrimmed.
  EXPECT_EQ(*parse_address_only(" {\"address\":\" x \"}\n"), " x ");
  // In order: empty input, a wrong top-level type, a missing key, a value that is not a string, a
  // repeated key and a second object after the first.
  for (const char* bad : {"", "[]", "{}", R"({"address":5})", R"({"address":"a","address":"a"})", R"({"address":"a"} {})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_address_only(bad));
  }
}

// A dead address whose lock is held: a host serves (the connect guess was wrong), so nothing
// is removed, and a host that does not watch the stop file leaves the request failing at the
// deadline.
TEST(StopRequest, HeldLockKeepsTheFilesAndTheWaitEnds) {
  TempDir data;
  const std::string bytes = descriptor("127.0.0.1:" + std::to_string(otl::test::support::free_port()));
  write(data / "agent/endpoint.json", bytes);
  write(data / "agent/token", "t\n");
  HeldLock lock(data / "agent/bridge.lock");
  // Without the lock the dead address would count as stale and the files would be removed, so the
  // rest of the test depends on it.
  ASSERT_GE(lock.fd, 0);
  std::ostringstream out;
  // Blocks for about 15 seconds, the limit named in the error.
  auto r = request_daemon_stop(data.path(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "did not stop within 15s: " + (data / "agent/endpoint.json").string() +
                           " is still published. Another host (the Ostrel app?) may serve this endpoint, or the daemon "
                           "is unresponsive; quit that host, or remove the file once nothing serves it");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(fs::exists(data / "agent/endpoint.json"));
  EXPECT_TRUE(fs::exists(data / "agent/token"));
  std::ifstream stop(data / "agent/otld.stop");
  std::string content((std::istreambuf_iterator<char>(stop)), {});
  // The stop file is still there after the failure, so the request was written and is not
  // withdrawn at the deadline.
  EXPECT_EQ(content, "stop\n");
}

TEST(StopRequest, UnwritableStopFileFailsAtTheTenthAttempt) {
  TempDir data;
  write(data / "agent/endpoint.json", descriptor("127.0.0.1:9"));
  write(data / "agent/token", "t\n");
  // A directory cannot be opened for writing, and the entry inside keeps a plain remove from
  // clearing it away.
  fs::create_directories(data / "agent/otld.stop/inside");  // a directory in the way
  // The held lock makes the descriptor count as live, which leads on to writing the stop file
  // instead of the stale cleanup.
  HeldLock lock(data / "agent/bridge.lock");
  ASSERT_GE(lock.fd, 0);
  std::ostringstream out;
  auto r = request_daemon_stop(data.path(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("could not write the stop request " + (data / "agent/otld.stop").string() + ": ", 0), 0u)
      << r.error();
  EXPECT_TRUE(fs::exists(data / "agent/endpoint.json"));
}
