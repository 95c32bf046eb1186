// Start-up, exclusivity, publication and recovery of a bridge host, on temporary data
// directories.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "otl/agent_files/approvals.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent_files/task_record.hpp"
#include "otl/agent_files/task_store.hpp"
#include "otl/core/fs.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::agent;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected content fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat reports on a symbolic link itself, not on its target. The mask keeps the set-id and sticky
// bits, so a comparison with 0600 also rules those out.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A failed start is recorded with its error text and returned as null, so callers assert on the
// pointer before they use it.
std::unique_ptr<BridgeHost> start(const fs::path& dir) {
  auto host = start_bridge_host(dir, nullptr, StartOptions{});
  if (!host) ADD_FAILURE() << host.error();
  return host ? std::move(*host) : nullptr;
}

// The probe: a second serving process on the same directory.
struct Probe {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;
  std::string first_line;

  // Returns once the child has printed its first line or ended its output, so the test then knows
  // whether the child serves. The child goes on serving for as long as to_child stays open.
  explicit Probe(const fs::path& dir) {
    int in[2], out[2];
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 and 1
    // survive. Otherwise the child would hold the write end of its own input and would not see it
    // end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The test process may have host threads running, so between fork and exec the child makes
    // only async-signal-safe calls. _exit skips the parent's exit handlers and stdio buffers if
    // exec fails.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(OTL_BRIDGE_PROBE, OTL_BRIDGE_PROBE, dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = ::fdopen(out[0], "r");
    char buf[4096];
    // fgets keeps the newline, which is why the tests compare with "ready\n". A child that dies
    // without a word leaves first_line empty.
    if (std::fgets(buf, sizeof buf, from_child)) first_line = buf;
  }
  int finish() {
    // Closing the pipe is what tells the child to stop, so it must come before waitpid, which
    // would otherwise wait for good. The -1 left behind keeps the destructor from finishing a
    // second time.
    if (to_child >= 0) ::close(std::exchange(to_child, -1));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (from_child) std::fclose(std::exchange(from_child, nullptr));
    // This is the raw wait status; callers take the exit code out with WEXITSTATUS.
    return status;
  }
  ~Probe() {
    if (to_child >= 0) finish();
  }
};

}  // namespace

TEST(BridgeHost, PublishesTokenAndDescriptorByteForByteAndRemovesThemOnRelease) {
  otl::test::support::TempDir dir;
  auto host = start(dir.path());
  ASSERT_TRUE(host);
  const auto agent = dir.path() / "agent";
  EXPECT_EQ(mode_of(agent), 0700u);
  const auto token = slurp(agent / "token");
  // regex_match needs the whole content to fit, so a newline after the 64 hex digits would fail
  // too.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_EQ(mode_of(agent / "token"), 0600u);
  EXPECT_EQ(host->context()->token, token);
  ASSERT_TRUE(std::regex_match(host->address(), std::regex(R"(127\.0\.0\.1:[0-9]+)")));
  // The file is compared as bytes: two-space indent, fixed key order and no newline at the end.
  // The pid is the test's own because the host runs inside this process, and tokenFile is a bare
  // name, not a path.
  const std::string expected = "{\n  \"transport\": \"tcp\",\n  \"address\": \"" + host->address() +
                               "\",\n  \"protocol\": 1,\n  \"pid\": " + std::to_string(::getpid()) +
                               ",\n  \"tokenFile\": \"token\"\n}";
  EXPECT_EQ(slurp(agent / "endpoint.json"), expected);
  EXPECT_EQ(mode_of(agent / "endpoint.json"), 0600u);
  EXPECT_FALSE(fs::exists(agent / "endpoint.tmp"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "tasks"));

  // The listener behind the descriptor answers with the hello line.
  bridge_test::RawClient client(host->address());
  EXPECT_EQ(client.line(), R"({"id":"","event":"hello","protocol":1,"app":"ostrel","transport":"tcp"})");

  host->release();
  // A second release must change nothing, since the host is also destroyed after an explicit
  // release.
  host->release();
  EXPECT_FALSE(fs::exists(agent / "endpoint.json"));
  EXPECT_FALSE(fs::exists(agent / "token"));
  // The lock file itself stays: what excludes others is the lock held on it, not its existence, as
  // the start below shows.
  EXPECT_TRUE(fs::exists(agent / "bridge.lock"));
  // Released: the next start takes the lock.
  EXPECT_TRUE(start(dir.path()));
}

TEST(BridgeHost, TokenFileIsNarrowedAndNeverFollowsAPlantedLink) {
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case c : {Case{"wide file", false}, Case{"planted link", true}}) {
    SCOPED_TRACE(c.name);
    otl::test::support::TempDir dir;
    const auto agent = dir.path() / "agent";
    fs::create_directories(agent);
    const auto elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "keep";
    if (c.link) {
      // Writing through this link would overwrite "elsewhere" with the token. The checks below
      // require that the link is gone, that a private file stands in its place and that the target
      // still says "keep".
      fs::create_symlink(elsewhere, agent / "token");
    } else {
      // The unnamed stream closes at the end of the statement, so the old content is on disk
      // before the mode is widened to 0644.
      std::ofstream(agent / "token") << "old";
      ::chmod((agent / "token").c_str(), 0644);
    }
    auto host = start(dir.path());
    ASSERT_TRUE(host);
    EXPECT_FALSE(fs::is_symlink(agent / "token"));
    EXPECT_EQ(mode_of(agent / "token"), 0600u);
    // Exactly 64 bytes means that the old content was replaced, not added to.
    EXPECT_EQ(slurp(agent / "token").size(), 64u);
    EXPECT_EQ(slurp(elsewhere), "keep");
  }
}

TEST(BridgeHost, SecondHostIsRefusedAndLeavesTheFirstOnesFilesAlone) {
  otl::test::support::TempDir dir;
  auto first = start(dir.path());
  ASSERT_TRUE(first);
  const auto agent = dir.path() / "agent";
  const auto token = slurp(agent / "token");
  const auto endpoint = slurp(agent / "endpoint.json");
  const std::string held = "another instance (Ostrel or otld) already serves the agent bridge (lock " +
                           (agent / "bridge.lock").string() +
                           " is held: " + otl::errno_text(EWOULDBLOCK) + "); this instance will not replace its endpoint";

  // The second start comes from the same process. An fcntl record lock belongs to the process and
  // would not by itself refuse it, so the lock has to conflict between two separate openings of
  // the file.
  auto again = start_bridge_host(dir.path(), nullptr, StartOptions{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), held);

  // The same refusal seen from another process; the probe prints the error after "failed: " and
  // exits with 1.
  Probe probe(dir.path());
  EXPECT_EQ(probe.first_line, "failed: " + held + "\n");
  EXPECT_EQ(WEXITSTATUS(probe.finish()), 1);

  // The token and descriptor are compared after both refused starts: a start that wrote its files
  // before it had the lock would have replaced them.
  EXPECT_EQ(slurp(agent / "token"), token);
  EXPECT_EQ(slurp(agent / "endpoint.json"), endpoint);
}

TEST(BridgeHost, AHostKilledOutrightBlocksNoLaterStart) {
  otl::test::support::TempDir dir;
  {
    Probe probe(dir.path());
    ASSERT_EQ(probe.first_line, "ready\n");
    ::kill(probe.pid, SIGKILL);
    // Reaping the child makes sure that it is gone, and its lock with it, before the next start.
    // SIGKILL leaves no chance for release, so the files stay.
    probe.finish();
  }
  // The killed host's descriptor stays behind; the next start replaces it.
  EXPECT_TRUE(fs::exists(dir.path() / "agent" / "endpoint.json"));
  auto host = start(dir.path());
  ASSERT_TRUE(host);
  // The stale descriptor must have been rewritten with the address of the new listener.
  EXPECT_NE(slurp(dir.path() / "agent" / "endpoint.json").find(host->address()), std::string::npos);
}

TEST(BridgeHost, FailedPublicationLeavesNoTemporaryAndFreesTheLock) {
  otl::test::support::TempDir dir;
  const auto agent = dir.path() / "agent";
  // A directory with something in it cannot be replaced by renaming a file onto it, so publication
  // fails at its last step, when the lock is already held.
  fs::create_directories(agent / "endpoint.json" / "in-the-way");
  auto host = start_bridge_host(dir.path(), nullptr, StartOptions{});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().rfind("Could not publish " + (agent / "endpoint.json").string() + ": ", 0), 0u) << host.error();
  EXPECT_FALSE(fs::exists(agent / "endpoint.tmp"));
  // With the obstacle removed, a new start in the same process succeeds only if the failed one let
  // go of the lock.
  fs::remove_all(agent / "endpoint.json");
  EXPECT_TRUE(start(dir.path()));
}

TEST(BridgeHost, StartRecoversInterruptedTasksAndAbandonedApprovals) {
  otl::test::support::TempDir dir;
  const auto tasks = dir.path() / "tasks";
  auto make = [&](const std::string& id, const std::string& status, std::optional<std::string> error) {
    TaskRecord r;
    r.id = id;
    r.host_id = "h1";
    r.host = "example";
    r.command = "true";
    r.status = status;
    r.started_at = 1000;
    r.stdout_path = (tasks / id / "stdout.log").string();
    r.stderr_path = (tasks / id / "stderr.log").string();
    r.log_path = (tasks / id / "output.log").string();
    r.error = std::move(error);
    // Only the finished task gets an exit code and an end time. The running ones lack both, as
    // they would when their host died in the middle.
    if (status == "succeeded") {
      r.exit_code = 0;
      r.finished_at = 2000;
    }
    fs::create_directories(tasks / id);
    ASSERT_TRUE(write_task_record(tasks / id / "meta.json", r));
  };
  make("t-run", "running", std::nullopt);
  // A running task that already has an error text: recovery must change its status but keep this
  // text, where "t-run" gets the standard one.
  make("t-run-err", "running", "lost the host");
  make("t-done", "succeeded", std::nullopt);
  // Kept as bytes, so that even a rewrite of the finished record with equal values but another
  // layout would be noticed.
  const auto done_before = slurp(tasks / "t-done" / "meta.json");

  PendingApproval pending;
  pending.id = "apr-1-1";
  pending.method = "ssh.exec";
  pending.request_id = "r7";
  pending.host_id = "h1";
  pending.command = "ls";
  pending.created_at = 5;
  fs::create_directories(pending_approvals_dir(dir.path()));
  std::ofstream(pending_approval_path(dir.path(), pending.id)) << *encode_pending_approval(pending);

  // Recovery happens inside the start, so standard error is captured around that call and released
  // before the assertions.
  testing::internal::CaptureStderr();
  auto host = start(dir.path());
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(host);

  // The optional result is dereferenced unchecked, so the record must exist and parse.
  auto read = [&](const std::string& id) { return *read_task_record_json(slurp(tasks / id / "meta.json")); };
  const auto a = read("t-run");
  EXPECT_EQ(a.status, "interrupted");
  EXPECT_EQ(a.error, "The app stopped before this task finished; no result was recorded");
  EXPECT_TRUE(a.finished_at.has_value());
  const auto b = read("t-run-err");
  EXPECT_EQ(b.status, "interrupted");
  EXPECT_EQ(b.error, "lost the host");
  EXPECT_EQ(slurp(tasks / "t-done" / "meta.json"), done_before);

  EXPECT_FALSE(fs::exists(pending_approval_path(dir.path(), pending.id)));
  EXPECT_NE(err.find("otl agent: removed 1 abandoned approval request(s), 0 leftover decision file(s) and 0 "
                     "unreadable pending file(s) from " +
                     approvals_dir(dir.path()).string() + "\n"),
            std::string::npos)
      << err;
  const auto audit = slurp(dir.path() / "logs" / "agent-audit.jsonl");
  // Only fragments are searched, which leaves the parts of the line that vary open but pins the
  // order of the keys inside each fragment.
  EXPECT_NE(audit.find(R"("phase":"approval","method":"ssh.exec","id":"r7","host":"h1")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("decision":"pending","reason":"approval_abandoned")"), std::string::npos) << audit;
  // The command of the abandoned request must not reach the audit log. The quotes in the search
  // keep it from matching the letters "ls" inside another word.
  EXPECT_EQ(audit.find("\"ls\""), std::string::npos);
}

TEST(BridgeHost, ProfileWarningComparesWholeComponents) {
  struct Case {
    const char* dir;
    std::vector<std::string> profiles;
    bool warns;
  };
  // "/Users/ann2/x" starts with the text "/Users/ann", but its component "ann2" differs from
  // "ann", so it counts as outside. One matching profile is enough, a trailing slash makes no
  // difference, and an empty profile list gives no warning.
  const Case cases[] = {
      {"/Users/ann/x", {"/Users/ann"}, false},
      {"/Users/ann2/x", {"/Users/ann"}, true},
      {"/srv/x", {"/Users/ann"}, true},
      {"/srv/x", {"/Users/ann", "/srv"}, false},
      {"/Users/ann", {"/Users/ann/"}, false},
      {"/srv/x", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto warning = outside_profile_warning(c.dir, c.profiles);
    if (c.warns)
      EXPECT_EQ(warning, std::string("otl agent: warning: data directory ") + c.dir +
                             " is outside the user profile; other local users may be able to read the agent token there");
    else
      EXPECT_EQ(warning, "");
  }
  ::setenv("OTL_TEST_PROFILE_A", "  /home/a  ", 1);
  ::setenv("OTL_TEST_PROFILE_B", "relative", 1);
  ::setenv("OTL_TEST_PROFILE_C", "   ", 1);
  ::setenv("OTL_TEST_PROFILE_D", "/home/d", 1);
  // The blanks around "/home/a" are trimmed, while the relative, blank and unset entries drop out.
  // What remains keeps the order in which the names were given.
  EXPECT_EQ(absolute_paths_from_env({"OTL_TEST_PROFILE_A", "OTL_TEST_PROFILE_B", "OTL_TEST_PROFILE_C",
                                     "OTL_TEST_UNSET_NAME", "OTL_TEST_PROFILE_D"}),
            (std::vector<std::string>{"/home/a", "/home/d"}));
}
