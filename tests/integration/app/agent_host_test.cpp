// The agent host's decisions against real peers: the probe against loopback listeners of the
// test's own and a real bridge host, the in-process host, the real otld beside this program,
// daemons that fail to publish, and the reaper.
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_host_support.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/state/app_state.hpp"
#include "otl/test/support.hpp"
#include "otl/test/tcp.hpp"

namespace fs = std::filesystem;
using namespace otl::app;
using namespace agent_host_test;
using otl::test::support::TcpServer;
using otl::test::support::TempDir;

namespace {

// The fixture gives each test its own data directory and drives the agent host's entry points
// against it. A test writes a descriptor, starts a peer or lets the host start one, then compares
// the returned outcome, the service slot, the descriptor and the log. The slot belongs to the
// process and not to the directory, so a test that leaves it changed would leak into the next one.
// That is why the tear-down stops whatever serves and writes the slot back to stopped, while the
// directory with the descriptor it needs still exists.
class AgentHost : public ::testing::Test {
 protected:
  void TearDown() override { leave_nothing_serving(data.path()); }
  fs::path endpoint() const { return endpoint_file_path(data.path()); }
  std::string log() const { return slurp(data / "logs/otld.log"); }
  // The address is pasted into the JSON unescaped, so a caller can pass JSON escapes through it.
  // The default pid 0 names no process: a probe of such a descriptor is expected to get as far as
  // connecting.
  void describe(const std::string& address, std::uint32_t pid = 0) {
    write_text(endpoint(), R"({"transport":"tcp","address":")" + address + R"(","protocol":1,"pid":)" +
                               std::to_string(pid) + "}");
  }
  // A program that stands in for otld; `body` is its shell script.
  fs::path fake_daemon(const std::string& body) {
    auto path = scratch / "otld";
    write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir data;
  // Kept apart from the data directory. A test that never calls fake_daemon can pass `scratch /
  // "otld"` as the path of a program that does not exist.
  TempDir scratch;
};

// A pid that certainly does not run: a child that has ended and been reaped.
pid_t finished_pid() {
  pid_t pid = ::fork();
  // `_exit` ends the child at once, without running the exit handlers and stream flushes it copied
  // from the test program. The wait that follows matters too, since an unreaped child would still
  // count as running.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TcpServer::Handler send_then_close(std::string bytes) {
  // The bytes are captured by value because the handler runs after this function has returned. An
  // empty string sends nothing, which makes the peer that accepts and closes without a hello.
  return [bytes](int fd) {
    otl::test::support::send_all(fd, bytes);
  };
}

TEST_F(AgentHost, ProbeRefusesWhatIsNotAUsableBridge) {
  const std::string ep = endpoint().string();
  // This has to come before the first descriptor is written, as it is the only check here of a
  // directory without one.
  EXPECT_EQ(probe_bridge(data.path()).error(), "no bridge descriptor at " + ep + " (" + otl::errno_text(ENOENT) + ")");

  struct Case {
    std::string descriptor;
    std::string refusal;
  };
  const std::string dead = std::to_string(finished_pid());
  // Each descriptor is broken in one respect, so the refusal shows which check caught it. The last
  // one has a good transport, protocol and loopback address, and only its pid makes it unusable.
  const Case cases[] = {
      {"not json", "the bridge descriptor " + ep + " is not readable: "},
      {R"({"transport":"unix","address":"127.0.0.1:1","protocol":1})",
       "the bridge descriptor " + ep + " names the unsupported transport `unix`"},
      {R"({"transport":"tcp","address":"127.0.0.1:1","protocol":2})",
       "the bridge descriptor " + ep + " speaks protocol 2, this app speaks 1; stop the old host with `otld --stop` and start the app again"},
      {R"({"transport":"tcp","address":"localhost:4321","protocol":1})",
       "the bridge descriptor " + ep + " address `localhost:4321` must be an IP:port such as 127.0.0.1:4321"},
      {R"({"transport":"tcp","address":"10.1.2.3:4000","protocol":1})",
       "Agent endpoint address 10.1.2.3:4000 is not loopback; refusing to send the agent token off this machine"},
      {R"({"transport":"tcp","address":"127.0.0.1:1","protocol":1,"pid":)" + dead + "}",
       "the bridge descriptor " + ep + " names pid " + dead +
           ", which is not running; the descriptor is stale (`otld --stop` or a restart replaces it)"},
  };
  for (const auto& c : cases) {
    write_text(endpoint(), c.descriptor);
    auto probed = probe_bridge(data.path());
    ASSERT_FALSE(probed) << c.descriptor;
    // Only the beginning is compared: the refusal of `not json` ends in a colon, and the decoder's
    // own wording after it is left open.
    EXPECT_EQ(probed.error().substr(0, c.refusal.size()), c.refusal) << c.descriptor;
  }
}

TEST_F(AgentHost, ProbeRefusesPeersThatAreNotTheBridge) {
  struct Case {
    TcpServer::Handler handler;
    std::string refusal;  // {} stands for the address
  };
  // Longer than the 65536 bytes allowed for a first line, and without a newline, so the probe has
  // to give up on size and not wait for the line to end.
  const std::string long_line(70000, 'x');
  std::vector<Case> cases;
  // The order goes from no answer at all to an almost right one: silence, a close, a line too
  // long, broken UTF-8, text that is no message, a message that is no hello, and last two hellos
  // with a single wrong value each. The lone byte E9 is not valid UTF-8, because it announces two
  // continuation bytes and a newline follows.
  cases.push_back({TcpServer::sink(), "no hello from {} within 500 ms; it is not the agent bridge ("});
  cases.push_back({send_then_close(""), "the process at {} accepted the connection and closed it without a hello; it is not the agent bridge"});
  cases.push_back({send_then_close(long_line), "the first line from {} exceeds 65536 bytes; it is not the agent bridge"});
  cases.push_back({send_then_close("caf\xE9\n"), "the first line from {} is not UTF-8; it is not the agent bridge"});
  cases.push_back({send_then_close("SSH-2.0-other\r\n"), "the process at {} is not the agent bridge: its first line is not a protocol message ("});
  cases.push_back({send_then_close(R"({"id":"","event":"closed","reason":"x"})" "\n"), "the process at {} is not the agent bridge (no hello)"});
  cases.push_back({send_then_close(R"({"id":"","event":"hello","protocol":2,"app":"x","transport":"tcp"})" "\n"),
                   "the bridge at {} speaks protocol 2, this app speaks 1; stop the old host with `otld --stop` and start the app again"});
  cases.push_back({send_then_close(R"({"id":"","event":"hello","protocol":1,"app":"x","transport":"unix"})" "\n"),
                   "the bridge at {} speaks over `unix`, this app needs `tcp`"});
  for (auto& c : cases) {
    TcpServer peer(c.handler);
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    // The test's own pid is certainly running, so the probe passes the pid check and goes on to
    // talk to the peer.
    describe(address, static_cast<std::uint32_t>(::getpid()));
    auto probed = probe_bridge(data.path());
    ASSERT_FALSE(probed) << c.refusal;
    auto expected = c.refusal;
    // The port is known only once the peer listens, so the address is filled in here. The 2 is the
    // length of `{}`, which each refusal contains once.
    expected.replace(expected.find("{}"), 2, address);
    EXPECT_EQ(probed.error().substr(0, expected.size()), expected);
  }
  // Nothing listening on a port that was free a moment ago.
  const std::string closed = "127.0.0.1:" + std::to_string(otl::test::support::free_port());
  describe(closed);
  EXPECT_EQ(probe_bridge(data.path()).error().rfind("nothing accepts connections at " + closed + " (", 0), 0u);
}

TEST_F(AgentHost, ProbeAnswersARealBridgeWhoseAddressHasBlanks) {
  auto host = otl::agent::start_bridge_host(data.path(), nullptr, {});
  ASSERT_TRUE(host) << host.error();
  const std::string address = (*host)->address();
  // Starting the host published a descriptor of its own, and this replaces it, so the order
  // matters. The doubled backslashes put the JSON escapes for newline and tab into the file, and
  // decoding turns them into real blanks around the address. The probe must return the address
  // without them.
  describe(" \\n" + address + "\\t", static_cast<std::uint32_t>(::getpid()));
  auto probed = probe_bridge(data.path());
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(*probed, address);
}

TEST_F(AgentHost, WithoutADaemonTheProgramServesAndStopsTheBridgeItself) {
  // Nothing was written at this path, so there is no daemon to spawn and the program has to serve
  // the bridge itself.
  auto outcome = start_agent_host_using(std::make_shared<AppState>(), data.path(), scratch / "otld");
  ASSERT_EQ(outcome.state, AgentServiceKind::running_app) << outcome.description;
  ASSERT_TRUE(outcome.address);
  const std::string address = *outcome.address;
  const std::string refusal = "no bridge descriptor at " + endpoint().string() + " (" + otl::errno_text(ENOENT) + ")";
  EXPECT_EQ(outcome.description, "in-process bridge at " + address + " (" + refusal + ")");
  auto slot = read_agent_service_state();
  EXPECT_EQ(slot.state, AgentServiceKind::running_app);
  EXPECT_EQ(slot.address, address);
  auto probed = probe_bridge(data.path());
  EXPECT_TRUE(probed && *probed == address);
  EXPECT_EQ(descriptor_pid(data.path()), ::getpid());

  // Each decision is one line of the host log, in order.
  const std::string log_text = log();
  std::vector<std::string> lines;
  std::istringstream in(log_text);
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.rfind("[app] unix=", 0), 0u) << line;
    // The prefix `[app] unix=` is 11 characters long, so the search from index 11 finds the blank
    // after the time. In `[app] unix=17 text` that blank is at 13, and the text kept starts at 14.
    lines.push_back(line.substr(line.find(' ', 11) + 1));
  }
  // Comparing the whole list also fails on an extra, missing or reordered line, which searching
  // for single messages would not notice.
  EXPECT_EQ(lines, (std::vector<std::string>{"no bridge to adopt: " + refusal,
                                             "serving the bridge in this process (" + refusal + ")",
                                             "in-process bridge serving at " + address + " (" + refusal + ")"}));

  stop_in_process_bridge();
  EXPECT_EQ(read_agent_service_state().state, AgentServiceKind::stopped);
  EXPECT_FALSE(fs::exists(endpoint()));
  EXPECT_FALSE(fs::exists(data / "agent/token"));
  // The lock is free again: another host can serve the directory.
  auto next = otl::agent::start_bridge_host(data.path(), nullptr, {});
  EXPECT_TRUE(next) << next.error();
  // A second stop changes nothing; nor does one while the service is another process's.
  auto generation = read_agent_service_state().generation;
  // The generation counts writes to the slot. Of the three calls here only the explicit write may
  // raise it, hence the expected `generation + 1`: the first stop finds the slot stopped already,
  // and the second finds it owned by an otld.
  stop_in_process_bridge();
  write_agent_service_state(AgentServiceKind::running_otld, "127.0.0.1:9");
  stop_in_process_bridge();
  EXPECT_EQ(read_agent_service_state().generation, generation + 1);
}

TEST_F(AgentHost, DaemonsThatDoNotPublishAreKilledAndTheProgramServes) {
  const std::string ep = endpoint().string();
  struct Case {
    std::string script;
    std::string reason;
  };
  // The first script ends by itself, so its exit status is reported. The second stays alive
  // without publishing, so the time limit has to end it. Its `exec` makes sleep take over the
  // shell's process, so the pid written through `$$` is the one that must be gone afterwards.
  const Case cases[] = {
      {"exit 1", "otld exited (exit status: 1) before publishing a usable " + ep + " (no bridge descriptor at " + ep},
      {"echo $$ > \"$OTL_DATA_DIR/daemon.pid\"; exec sleep 60",
       "otld did not publish a usable " + ep + " within 2s (no bridge descriptor at " + ep},
  };
  for (const auto& c : cases) {
    auto daemon = fake_daemon(c.script);
    auto outcome = start_agent_host_using(std::make_shared<AppState>(), data.path(), daemon);
    ASSERT_EQ(outcome.state, AgentServiceKind::running_app) << outcome.description;
    EXPECT_EQ(outcome.description.rfind("in-process bridge at " + *outcome.address + " (" + c.reason, 0), 0u)
        << outcome.description;
    EXPECT_NE(log().find("; falling back to the in-process bridge (no bridge descriptor at "), std::string::npos);
    // Only the second script writes this file, so the first round skips the block. As process_gone
    // looks in /proc, where a zombie still has an entry, the daemon must have been reaped and not
    // just killed.
    if (fs::exists(data / "daemon.pid")) {
      pid_t hung = std::stoi(slurp(data / "daemon.pid"));
      EXPECT_TRUE(process_gone(hung)) << "the daemon that did not publish is still there";
    }
    // Without this the next round would find a bridge already serving, adopt it and never run its
    // script.
    stop_in_process_bridge();
  }
}

TEST_F(AgentHost, AnUnopenableLogFallsBackToTheInProcessBridge) {
  write_text(data / "logs", "a file where the log directory belongs");
  // The real otld is used here, so the log directory that cannot be created is the one thing in
  // the way of a spawn.
  auto outcome = start_agent_host_using(std::make_shared<AppState>(), data.path(), OTLD_BINARY);
  ASSERT_EQ(outcome.state, AgentServiceKind::running_app) << outcome.description;
  EXPECT_NE(outcome.description.find("(could not create " + (data / "logs").string() + ": "), std::string::npos)
      << outcome.description;
}

// Whether the process holds an open file of that path.
bool holds_file(pid_t pid, const fs::path& file) {
  std::error_code ec;
  // Each entry under `fd` is a symbolic link to what that descriptor has open. With the error
  // code, a process that is gone or may not be inspected gives an empty range, so the answer is
  // false and nothing is thrown.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // The paths are compared as text, so `file` must be absolute and spelled as the kernel reports
    // it. A descriptor closed during the walk gives an empty path, which does not match.
    if (fs::read_symlink(entry.path(), link_ec) == file) return true;
  }
  return false;
}

TEST_F(AgentHost, TheOtldBesideTheProgramServesAndTheReaperNoticesItsDeath) {
  // A descriptor of the program's that is not close-on-exec, as a library may leave one.
  const auto marker = data / "held-by-the-program";
  write_text(marker, "x");
  // Opened without O_CLOEXEC on purpose: a plain fork and exec would hand this descriptor to the
  // daemon.
  int held = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  auto outcome = start_agent_host(std::make_shared<AppState>(), data.path());
  ASSERT_EQ(outcome.state, AgentServiceKind::running_otld) << outcome.description;
  const std::string address = *outcome.address;
  EXPECT_EQ(outcome.description, "spawned otld at " + address);
  pid_t daemon = descriptor_pid(data.path());
  ASSERT_GT(daemon, 0);
  EXPECT_NE(daemon, ::getpid());
  // The control for the next check: it proves that holds_file can find the marker, so a false
  // answer for the daemon means something.
  EXPECT_TRUE(holds_file(::getpid(), marker));
  EXPECT_FALSE(holds_file(daemon, marker)) << "the daemon inherited a descriptor of the program";
  ::close(held);
  EXPECT_NE(log().find("otld is serving at " + address + "; it keeps running after the app exits"), std::string::npos);
  // The daemon's own output goes to the same log.
  EXPECT_TRUE(eventually([&] { return log().find("serving the local agent bridge on " + address) != std::string::npos; }))
      << log();

  // A second start finds the daemon serving and adopts it.
  auto again = start_agent_host(std::make_shared<AppState>(), data.path());
  EXPECT_EQ(again.state, AgentServiceKind::running_otld);
  // The state is the same as after a spawn, and only the description tells an adopted bridge from
  // one this start created.
  EXPECT_EQ(again.description, "external bridge at " + address);

  // The adoption was a newer write: the reaper of the first start leaves the slot alone, so
  // record the spawn's generation again by starting over on a fresh daemon.
  leave_nothing_serving(data.path());
  outcome = start_agent_host(std::make_shared<AppState>(), data.path());
  ASSERT_EQ(outcome.state, AgentServiceKind::running_otld) << outcome.description;
  daemon = descriptor_pid(data.path());
  ::kill(daemon, SIGKILL);
  // A spawned daemon that dies leaves `unavailable`, while the loss of an adopted one leaves
  // `stopped`. The slot still holds the lost address, as the next check shows.
  ASSERT_TRUE(eventually([] { return read_agent_service_state().state == AgentServiceKind::unavailable; }))
      << log();
  EXPECT_EQ(read_agent_service_state().address, *outcome.address);
  const std::string lost = "otld exited (signal: 9 (SIGKILL)) while the app is running; the agent bridge at " +
                           *outcome.address + " is no longer served";
  // The reaper records the state before it logs why, so the line may come a moment later.
  ASSERT_TRUE(eventually([&] { return log().find(lost) != std::string::npos; })) << log();
  auto text = log();
  auto at = text.find(lost);
  // The search resumes one character after the first match, so it finds only a second copy of the
  // message.
  EXPECT_EQ(text.find(lost, at + 1), std::string::npos) << "logged twice";
  EXPECT_NE(text.find("Start it with `otld --data-dir " + data.path().string() + "`"), std::string::npos);
}

TEST_F(AgentHost, AdoptingOnlyAdopts) {
  const auto before = read_agent_service_state().generation;
  adopt_running_bridge(data.path());
  // An unchanged generation shows that a failed adoption did not write to the slot at all, which
  // comparing the state alone could not show.
  EXPECT_EQ(read_agent_service_state().generation, before);
  EXPECT_NE(log().find("auto-start is off and no bridge is serving this directory: no bridge descriptor at "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(endpoint()));

  auto host = otl::agent::start_bridge_host(data.path(), nullptr, {});
  ASSERT_TRUE(host) << host.error();
  adopt_running_bridge(data.path());
  auto slot = read_agent_service_state();
  // The host lives in this very process but was not started through the slot, so it is recorded
  // like any bridge that someone else serves.
  EXPECT_EQ(slot.state, AgentServiceKind::running_otld);
  EXPECT_EQ(slot.address, (*host)->address());
  EXPECT_NE(log().find("adopting the bridge already serving at " + (*host)->address() + " (auto-start is off)"),
            std::string::npos);
}

}  // namespace

namespace {

// An otld started by someone else than the program: adopted, it has no reaper of ours.
pid_t start_foreign_otld(const fs::path& data_dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The daemon's standard streams go to /dev/null so that its output does not mix with the
    // test's. The 127 below is reached only if the exec fails.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(OTLD_BINARY, OTLD_BINARY, "--data-dir", data_dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The caller has to reap this child. A failed fork comes back as -1, which the caller's check
  // for a positive pid catches.
  return pid;
}

TEST_F(AgentHost, AnAdoptedOtldStoppedFromOutsideShowsStoppedAndAStartServesAgain) {
  const pid_t foreign = start_foreign_otld(data.path());
  ASSERT_GT(foreign, 0);
  // Adoption looks just once, so the test first waits until the daemon has published its
  // descriptor and answers the probe.
  ASSERT_TRUE(eventually([&] { return bool(probe_bridge(data.path())); })) << log();
  adopt_running_bridge(data.path());
  ASSERT_EQ(read_agent_service_state().state, AgentServiceKind::running_otld);

  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);  // as its real parent would
  // Reaping the child above comes first because a zombie still answers `kill(pid, 0)` and could
  // pass for a running daemon.
  ASSERT_TRUE(eventually([] { return read_agent_service_state().state == AgentServiceKind::stopped; })) << log();
  // The watcher writes its line just after the slot says stopped.
  EXPECT_TRUE(eventually([&] { return log().find("that this app adopted is no longer served") != std::string::npos; }))
      << log();

  // The stale descriptor is refused, so a start brings a bridge of its own.
  auto outcome = start_agent_host(std::make_shared<AppState>(), data.path());
  ASSERT_EQ(outcome.state, AgentServiceKind::running_otld) << outcome.description;
  EXPECT_EQ(outcome.description, "spawned otld at " + *outcome.address);
  const pid_t fresh = descriptor_pid(data.path());
  EXPECT_GT(fresh, 0);
  // A new pid in the descriptor shows that the start replaced the one left behind by the killed
  // daemon.
  EXPECT_NE(fresh, foreign);
}

}  // namespace
