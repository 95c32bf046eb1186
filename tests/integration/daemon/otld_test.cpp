// The real otld binary on temporary data directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "otl/agent_files/approvals.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent_files/stop_request.hpp"
#include "otl/agent_files/task_record.hpp"
#include "otl/test/support.hpp"
#include "otl/agent_files/bridge_client.hpp"
#include "otl/core/text.hpp"
#include "otl/test/sshd.hpp"
#include "otld_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using otl::daemon::test::eventually;
using otl::daemon::test::Otld;
using otl::daemon::test::start_otld;
using otl::test::support::TempDir;

namespace {

// A file that cannot be opened reads as an empty string, so callers that need the file to exist
// have to check for that themselves.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string usage() { return slurp(OTLD_USAGE_FILE); }

// Probes with a lock attempt that does not block; closing the descriptor drops the lock again if
// it was obtained. A file that cannot be opened counts as not free, so a true result also shows
// that the lock file exists.
bool lock_is_free(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Readiness is read off the disk: both published files must be there. start_otld returns right
// after the fork, so the tests poll this through eventually() before they talk to the daemon.
bool serving(const fs::path& data) {
  return fs::exists(data / "agent" / "endpoint.json") && fs::exists(data / "agent" / "token");
}

// The first line a client of the published descriptor reads.
std::string hello_of(const fs::path& data) {
  auto address = otl::agent::parse_address_only(slurp(data / "agent/endpoint.json"));
  // Failures come back as text instead of an assertion, so a comparison in the caller prints what
  // went wrong.
  if (!address) return "descriptor: " + address.error();
  bridge_test::RawClient client(*address);
  return client.line().value_or("<no line>");
}

// Runs otld to its end (bounded) and answers its status.
int run_to_end(Otld& p, const std::vector<std::string>& args, const fs::path& scratch,
               const otl::daemon::test::EnvChanges& env = {}, const fs::path& cwd = {}) {
  start_otld(p, args, scratch, env, cwd);
  auto status = p.wait(30s);
  // -2 means the run did not end within 30 seconds. It cannot be mistaken for an exit status (0 to
  // 255) or for the -1 that wait() gives after a signal.
  return status ? *status : -2;
}

}  // namespace

// Each case compares the status and both streams in full, so text on the wrong stream fails as
// well. Arguments take effect from left to right: `--help --bogus` prints the usage and ends with
// 0, while `--bogus --help` stops at the unknown option and ends with 1.
TEST(OtldOptions, TableOfArgumentsAndOutputs) {
  TempDir scratch;
  auto u = usage();
  // Without this check an unreadable usage file would make the table expect empty help output.
  ASSERT_FALSE(u.empty());
  ASSERT_NE(u.find("otld \xE2\x80\x94 headless host"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "otld 0.5.2\n", ""},
      {{"-V"}, 0, "otld 0.5.2\n", ""},
      {{"--help"}, 0, u, ""},
      {{"help"}, 0, u, ""},
      {{"--help", "--bogus"}, 0, u, ""},
      {{"--bogus", "--help"}, 1, "", "otld: unknown option `--bogus`\n\n" + u + "\n"},
      {{"--data-dir"}, 1, "", "otld: --data-dir needs a directory: `otld --data-dir <path>`\n"},
      {{"--data-dir", "--stop"}, 1, "", "otld: --data-dir needs a directory, got `--stop`: `otld --data-dir <path>`\n"},
      {{"--data-dir="}, 1, "", "otld: --data-dir needs a directory, got ``: `otld --data-dir <path>`\n"},
      {{"--data-dir", "-x", "--help"}, 1, "", "otld: --data-dir needs a directory, got `-x`: `otld --data-dir <path>`\n"},
      {{"--Stop"}, 1, "", "otld: unknown option `--Stop`\n\n" + u + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Otld p;
    EXPECT_EQ(run_to_end(p, c.args, scratch.path()), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), c.err);
  }
}

// HOME and the working directory are the same empty directory, and the two variables that could
// point elsewhere are unset. A data directory created at the default place or through a relative
// path would therefore show up in the final check.
TEST(OtldOptions, VersionTouchesNoDirectory) {
  TempDir scratch;
  TempDir home;
  Otld p;
  EXPECT_EQ(run_to_end(p, {"version"}, scratch.path(),
                       {{"HOME", home.path().string()}, {"OTL_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
                       home.path()),
            0);
  EXPECT_EQ(p.out(), "otld 0.5.2\n");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Where the data directory comes from, seen through the stop client's no-endpoint line.
TEST(OtldOptions, DataDirectoryResolution) {
  TempDir scratch;
  TempDir home;
  const auto h = home.path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    otl::daemon::test::EnvChanges env;
    std::string dir;
  };
  // The cases fix the order of precedence: the last --data-dir in either spelling, then
  // OTL_DATA_DIR without its surrounding blanks, then an absolute XDG_DATA_HOME, then HOME. The
  // first two name the directory itself, while the fallbacks append to it. A relative option is
  // resolved against the working directory, which is h here; `.` parts are dropped but `..` is
  // kept, so `./rel/./dir/../x` becomes h/rel/dir/../x.
  const std::vector<Case> cases = {
      {"last option wins", {"--data-dir", h + "/a", "--stop", "--data-dir=" + h + "/b"}, {{"OTL_DATA_DIR", h + "/env"}}, h + "/b"},
      {"option over the variable", {"--stop", "--data-dir", h + "/a"}, {{"OTL_DATA_DIR", h + "/env"}}, h + "/a"},
      {"variable trimmed", {"--stop"}, {{"OTL_DATA_DIR", "  " + h + "/env\t"}}, h + "/env"},
      {"blank variable is unset", {"--stop"}, {{"OTL_DATA_DIR", " \t "}, {"XDG_DATA_HOME", h + "/xdg"}}, h + "/xdg/com.ostrel.vantle"},
      {"relative XDG_DATA_HOME ignored", {"--stop"}, {{"OTL_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", "rel"}, {"HOME", h}},
       h + "/.local/share/com.ostrel.vantle"},
      {"relative option made absolute", {"--stop", "--data-dir", "./rel/./dir/../x"}, {}, h + "/rel/dir/../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Otld p;
    EXPECT_EQ(run_to_end(p, c.args, scratch.path(), c.env, home.path()), 0);
    EXPECT_EQ(p.out(), "otld: not running (no endpoint at " + c.dir + "/agent/endpoint.json)\n");
    EXPECT_EQ(p.err(), "");
  }
  // The stop client creates nothing when nothing is published.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Otld, EachSignalEndsItCleanly) {
  // Each signal gets a fresh data directory, so files left by one round cannot satisfy the
  // readiness check of the next.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir data;
    TempDir scratch;
    Otld p;
    start_otld(p, {"--data-dir", data.path().string()}, scratch.path());
    // Waits for the log line as well as the files, because the checks below read that line
    // straight away.
    ASSERT_TRUE(eventually([&] { return serving(data.path()) && p.err().find("serving") != std::string::npos; }));
    // After the bridge's own warnings, if any.
    EXPECT_NE(p.err().find("otld 0.5.2 serving the local agent bridge on 127.0.0.1:"), std::string::npos) << p.err();
    // The test does not know the port, so the line is matched in two pieces around it.
    EXPECT_NE(p.err().find("(data dir " + data.path().string() + ")\n"), std::string::npos);
    // The lock is held for as long as the daemon serves. The file itself outlives the process and
    // only the lock goes, which is why the check after the exit asks for a free lock and not for a
    // missing file.
    EXPECT_FALSE(lock_is_free(data / "agent/bridge.lock"));
    ASSERT_EQ(::kill(p.pid, sig), 0);
    auto status = p.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(p.err().ends_with("otld: stopped\n")) << p.err();
    EXPECT_FALSE(fs::exists(data / "agent/endpoint.json"));
    EXPECT_FALSE(fs::exists(data / "agent/token"));
    EXPECT_FALSE(fs::exists(data / "agent/otld.stop"));
    EXPECT_TRUE(lock_is_free(data / "agent/bridge.lock"));
    // Data and secrets directories are private.
    EXPECT_EQ(fs::status(data.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(data / "secrets").permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(Otld, StopFileAndStopClient) {
  TempDir data;
  TempDir scratch;
  const auto stop = data / "agent/otld.stop";
  fs::create_directories(data / "agent");
  { std::ofstream(stop) << "stop\n"; }  // left over from an earlier request

  Otld first;
  start_otld(first, {"--data-dir", data.path().string()}, scratch.path());
  ASSERT_TRUE(eventually([&] { return serving(data.path()); }));
  // The old request is gone and the daemon serves: startup discards a leftover stop file instead
  // of obeying it.
  EXPECT_FALSE(fs::exists(stop));
  // Compared again once the second daemon has been refused; existence alone would not reveal a
  // rewritten token.
  const auto token = slurp(data / "agent/token");

  // A second daemon on the same directory refuses and leaves the first one's files alone.
  Otld second;
  ASSERT_EQ(run_to_end(second, {"--data-dir", data.path().string()}, scratch.path()), 1);
  EXPECT_NE(second.err().find("another instance (Ostrel or otld) already serves the agent bridge"), std::string::npos)
      << second.err();
  EXPECT_EQ(slurp(data / "agent/token"), token);
  // A zero limit polls once, and nullopt, which tests as false, means that the daemon is still
  // running.
  EXPECT_FALSE(first.wait(0ms)) << "the leftover stop file ended the daemon";

  // An empty stop file ends it.
  { std::ofstream touch(stop); }
  auto status = first.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(serving(data.path()));
  // The request file goes away with the daemon that obeyed it.
  EXPECT_FALSE(fs::exists(stop));

  // otld --stop ends the next one and reports on standard output.
  Otld third;
  start_otld(third, {"--data-dir", data.path().string()}, scratch.path());
  ASSERT_TRUE(eventually([&] { return serving(data.path()); }));
  Otld stopper;
  EXPECT_EQ(run_to_end(stopper, {"--stop", "--data-dir", data.path().string()}, scratch.path()), 0);
  EXPECT_EQ(stopper.out(), "otld: stopped\n");
  // The stop client is a separate process, but the daemon is a child of this test, so its exit
  // status has to be collected here.
  status = third.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(stop));
}

// The two greetings come from separate new data directories and must match byte for byte, so
// nothing in the hello line may depend on the directory, the port or the process.
TEST(Otld, GreetsAsTheInProcessHostDoes) {
  TempDir in_process_data;
  auto host = otl::agent::start_bridge_host(in_process_data.path(), nullptr, otl::agent::StartOptions{});
  ASSERT_TRUE(host) << host.error();
  // Read before release(), while the in-process host is still held.
  const auto expected = hello_of(in_process_data.path());
  (*host)->release();
  // hello_of returns its failures as text, so without this check two equal failures, such as `<no
  // line>` on both sides, would pass as equal greetings.
  ASSERT_NE(expected.find("\"event\":\"hello\""), std::string::npos) << expected;

  TempDir data;
  TempDir scratch;
  Otld p;
  start_otld(p, {"--data-dir", data.path().string()}, scratch.path());
  ASSERT_TRUE(eventually([&] { return serving(data.path()); }));
  EXPECT_EQ(hello_of(data.path()), expected);
  ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
  ASSERT_TRUE(p.wait(20s));
}

// A daemon killed outright: the stop client clears what it left, and the next daemon recovers
// the work it was doing.
TEST(Otld, KilledDaemonLeavesAStaleDescriptorAndTheNextOneRecovers) {
  TempDir data;
  TempDir scratch;
  Otld p;
  start_otld(p, {"--data-dir", data.path().string()}, scratch.path());
  ASSERT_TRUE(eventually([&] { return serving(data.path()); }));
  ::kill(p.pid, SIGKILL);
  // A killed process yields -1, and an optional that holds -1 still tests as true; only a timeout
  // fails here.
  ASSERT_TRUE(p.wait(20s));
  // The kernel let go of the lock with the process: the descriptor is stale, not served.
  EXPECT_TRUE(lock_is_free(data / "agent/bridge.lock"));
  Otld stopper;
  EXPECT_EQ(run_to_end(stopper, {"--stop", "--data-dir", data.path().string()}, scratch.path()), 0);
  // The status is 0, as it is when nothing was published, so the text is what tells the two cases
  // apart.
  EXPECT_EQ(stopper.out(), "otld: not running (stale descriptor removed)\n");
  EXPECT_FALSE(fs::exists(data / "agent/endpoint.json"));
  EXPECT_FALSE(fs::exists(data / "agent/token"));

  // What the killed daemon was doing when it died.
  const auto task_dir = data / "tasks" / "t-run";
  // The killed daemon was given no work, so its remains are planted by hand: a task still marked
  // running and, below, an approval request that nobody waits for.
  otl::agent::TaskRecord record;
  record.id = "t-run";
  record.host_id = "h1";
  record.host = "example";
  record.command = "sleep 60";
  record.status = "running";
  record.started_at = 1000;
  record.stdout_path = (task_dir / "stdout.log").string();
  record.stderr_path = (task_dir / "stderr.log").string();
  record.log_path = (task_dir / "output.log").string();
  fs::create_directories(task_dir);
  ASSERT_TRUE(otl::agent::write_task_record(task_dir / "meta.json", record));
  otl::agent::PendingApproval pending;
  pending.id = "apr-1-1";
  pending.method = "ssh.exec";
  pending.request_id = "r1";
  pending.host_id = "h1";
  pending.command = "ls";
  pending.created_at = 5;
  fs::create_directories(otl::agent::pending_approvals_dir(data.path()));
  { std::ofstream(otl::agent::pending_approval_path(data.path(), pending.id)) << *otl::agent::encode_pending_approval(pending); }

  Otld next;
  start_otld(next, {"--data-dir", data.path().string()}, scratch.path());
  ASSERT_TRUE(eventually([&] { return serving(data.path()); })) << next.err();
  // Recovery is checked as soon as serving() holds, without further polling. It must therefore be
  // finished before the daemon has published both of its files; moving it later would make these
  // checks a race.
  auto recovered = otl::agent::read_task_record_json(slurp(task_dir / "meta.json"));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->status, "interrupted");
  EXPECT_FALSE(fs::exists(otl::agent::pending_approval_path(data.path(), pending.id)));
  // The count matches the single request file planted above.
  EXPECT_NE(next.err().find("otl agent: removed 1 abandoned approval request(s)"), std::string::npos) << next.err();
  Otld stop_next;
  EXPECT_EQ(run_to_end(stop_next, {"--stop", "--data-dir", data.path().string()}, scratch.path()), 0);
  EXPECT_EQ(stop_next.out(), "otld: stopped\n");
  auto status = next.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// A configuration that cannot be parsed ends the start with status 1. The file is renamed, so its
// contents survive and the next start does not meet it again.
TEST(Otld, CorruptConfigurationIsMovedAside) {
  TempDir data;
  TempDir scratch;
  { std::ofstream(data / "config.json") << "{not json"; }
  Otld p;
  EXPECT_EQ(run_to_end(p, {"--data-dir", data.path().string()}, scratch.path()), 1);
  // rfind with position 0 can match only at the very beginning, so nothing may be printed before
  // this message.
  EXPECT_EQ(p.err().rfind("otld: Could not parse configuration: ", 0), 0u) << p.err();
  EXPECT_NE(p.err().find("; corrupt file preserved at " + data.path().string() + "/config.corrupt-"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "config.json"));
  bool moved = false;
  // The middle of the new name is not known in advance, so the directory is searched by prefix and
  // suffix. Comparing the bytes shows that the original contents were kept.
  for (const auto& e : fs::directory_iterator(data.path())) {
    auto name = e.path().filename().string();
    if (name.starts_with("config.corrupt-") && name.ends_with(".json")) moved = slurp(e.path()) == "{not json";
  }
  EXPECT_TRUE(moved);
  // A failed start must leave no descriptor or token behind, since clients look for a daemon
  // through these files.
  EXPECT_FALSE(fs::exists(data / "agent/endpoint.json"));
  EXPECT_FALSE(fs::exists(data / "agent/token"));
}

// The daemon serves the bridge methods over its own state: a saved host in its data directory
// is listed and reached.
TEST(Otld, ServesTheBridgeMethods) {
  otl::test::support::Sshd sshd;
  TempDir data;
  TempDir scratch;
  const nlohmann::json host = {{"id", "c-1"},
                               {"name", "Web"},
                               {"host", "127.0.0.1"},
                               {"port", sshd.port()},
                               {"username", sshd.user()},
                               {"authType", "key"},
                               {"privateKeyPath", sshd.client_key().private_key.string()},
                               {"restoreForwards", false}};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon starts and reads it.
  std::ofstream(data / "config.json") << nlohmann::json{{"connections", {host}}, {"settings", nlohmann::json::object()}}.dump();
  Otld p;
  // With no agent socket inherited from the environment, the login has to use the key file named
  // in the saved host.
  start_otld(p, {"--data-dir", data.path().string()}, scratch.path(), {{"SSH_AUTH_SOCK", std::nullopt}});
  ASSERT_TRUE(eventually([&] { return serving(data.path()); })) << p.err();

  auto client = otl::agent::connect_bridge(data / "agent" / "endpoint.json");
  ASSERT_TRUE(client) << client.error();
  // Limits each receive on the socket to 60 seconds; the loop below has no time limit of its own
  // while it waits for a final event.
  timeval limit{60, 0};
  ::setsockopt(client->writer(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Every event of one request, up to its final one.
  auto call = [&](const std::string& method, const nlohmann::json& params) {
    std::vector<otl::agent::Envelope> events;
    auto id = otl::agent::write_bridge_request(*client, method, params);
    // A failed write returns no events and a failed read ends the list early. The size checks
    // after each call turn both into test failures.
    if (!id) return events;
    for (;;) {
      auto e = otl::agent::read_bridge_envelope(*client);
      if (!e) break;
      events.push_back(*e);
      const auto& ev = e->event;
      // Result, Error and Exit close a request. Anything else, such as Stdout, is collected and
      // the loop reads on; reading past the final event would wait for one that does not come.
      if (std::holds_alternative<otl::agent::event::Result>(ev) || std::holds_alternative<otl::agent::event::Error>(ev) ||
          std::holds_alternative<otl::agent::event::Exit>(ev))
        break;
    }
    return events;
  };
  namespace ev = otl::agent::event;
  auto ping = call("ping", nullptr);
  ASSERT_EQ(ping.size(), 1u);
  // std::get throws if the event is of another kind, so an Error reply fails the test here too.
  EXPECT_EQ(std::get<ev::Result>(ping[0].event).data, (nlohmann::json{{"ok", true}}));

  auto hosts = call("hosts.list", nullptr);
  ASSERT_EQ(hosts.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ev::Result>(hosts[0].event)) << otl::agent::debug_render_envelope(hosts[0]);
  const auto listed = std::get<ev::Result>(hosts[0].event).data["hosts"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Web");

  // The host is saved as `Web` and asked for as `web`, so the lookup has to ignore case.
  auto exec = call("ssh.exec", {{"host", "web"}, {"command", "echo from-otld"}});
  // One Stdout event and the closing Exit are expected; the command's output travels as base64 and
  // is decoded before the comparison.
  ASSERT_EQ(exec.size(), 2u) << (exec.empty() ? "" : otl::agent::debug_render_envelope(exec.back()));
  EXPECT_EQ(otl::base64_decode(std::get<ev::Stdout>(exec[0].event).data), "from-otld\n");
  EXPECT_EQ(std::get<ev::Exit>(exec[1].event), (ev::Exit{0, std::nullopt, false, false}));

  ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
  // Compared as an optional: a timeout gives nullopt, which does not equal 0, so it fails like a
  // bad status.
  EXPECT_EQ(p.wait(20s), 0) << p.err();
}
