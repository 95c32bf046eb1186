/*
 * Checks the audit log of agent requests, from filling in an entry to the line that reaches
 * logs/agent-audit.jsonl. Setters fill an AuditEntry, the encoder turns it into one JSON object,
 * and append_audit_entry adds that as a line, so the append tests rest on what the entry tests
 * establish. The helpers at the top split the log so that a torn last line shows, read permission
 * bits and catch standard error. The last test uses two processes, because separate writers share
 * one log file.
 */
#include "otl/agent_files/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/test/support.hpp"
#include "support.hpp"

namespace otl::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;
using otl::test::support::TempDir;
using test::read_text;
using test::write_text;

// Splits at newlines and marks a last line that lacks one: `a\nb` gives `a` and `b<no newline>`. A
// write cut short then fails the comparison instead of passing for a whole line. Empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no newline>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Uses lstat, so a symbolic link is judged itself and not its target. A missing file answers 0,
// which matches none of the modes expected below. The mask drops the file type and keeps the
// permission and special bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `body` with standard error going to a file; answers what was written there.
template <class F>
std::string capture_stderr(const TempDir& tmp, F&& body) {
  // The file is truncated on each call, so a second capture in the same directory does not see the
  // text of the first.
  const fs::path file = tmp / "stderr.txt";
  // The redirection works on the descriptor, so output that bypasses the C++ streams is caught
  // too. The saved copy is needed to put the real standard error back afterwards.
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // `body` has to return normally, since the steps that restore standard error come after it.
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return read_text(file);
}

TEST(AuditEntry, LinesKeepTheMemberOrderAndLeaveAbsentMembersOut) {
  AuditEntry e = new_audit_entry("net.open", "r-1");
  // A fixed time makes the whole line comparable.
  e.ts = 17;
  EXPECT_EQ(*encode_audit_entry(e), R"({"ts":17,"phase":"request","method":"net.open","id":"r-1","decision":"allow","reason":""})");
  audit_set_host(e, "  conn-1 ");
  audit_set_task(e, "task-1-1");
  audit_set_destination(e, " db:5432 ", 60);
  audit_set_command_digest(e, "ls");
  audit_set_approval_id(e, "apr-1-1");
  audit_set_decided_by(e, "ui");
  audit_set_cwd(e, " /srv ");
  audit_set_agent(e, "pi");
  audit_set_prompt_digest(e, "");
  // An exit code of -1 and a `false` must both be written: a member is left out when it is unset,
  // not when its value looks empty.
  e.exit_code = -1;
  e.timed_out = false;
  // The phase is set near the end and still comes second in the line, so the order is that of the
  // encoder and not that of the calls.
  e.phase = "approval";
  audit_mark_denied(e, "approval_denied");
  EXPECT_EQ(*encode_audit_entry(e),
            "{\"ts\":17,\"phase\":\"approval\",\"method\":\"net.open\",\"id\":\"r-1\",\"host\":\"conn-1\","
            "\"task\":\"task-1-1\",\"decision\":\"deny\",\"reason\":\"approval_denied\",\"dest\":\"db:5432\","
            "\"ttlSec\":60,\"commandLen\":2,"
            "\"commandSha256\":\"c7b68ac37f364473e922936708e7f43c293dd07b295171566c07ff5fe024fab9\","
            "\"approvalId\":\"apr-1-1\",\"decidedBy\":\"ui\",\"cwd\":\"/srv\",\"agent\":\"pi\","
            "\"promptSha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
            "\"exitCode\":-1,\"timedOut\":false}");
}

TEST(AuditEntry, SettersKeepWhatABlankTextWouldClear) {
  AuditEntry e = new_audit_entry("task.run", "");
  audit_set_host(e, "conn-1");
  audit_set_host(e, "  ");
  audit_set_cwd(e, "/a");
  audit_set_cwd(e, std::nullopt);
  audit_set_cwd(e, "\t");
  audit_set_destination(e, "db:1", 5);
  // The blank destination leaves `db:1` in place, but the lifetime of 5 that came with it is
  // cleared. Calling this setter with no destination is therefore not without effect.
  audit_set_destination(e, " ", std::nullopt);
  EXPECT_EQ(e.host, "conn-1");
  EXPECT_EQ(e.cwd, "/a");
  EXPECT_EQ(e.dest, "db:1");
  EXPECT_EQ(e.ttl_sec, std::nullopt);  // always replaced
  audit_mark_allowed(e, "allowed");
  audit_set_reason(e, "listed");
  EXPECT_EQ(e.decision, "allow");
  EXPECT_EQ(e.reason, "listed");

  audit_set_task(e, "task-1-2");
  audit_set_agent(e, "codex");
  audit_set_prompt_digest(e, "prompt");
  audit_set_command_digest(e, "cmd");
  audit_set_approval_id(e, "apr-1-1");
  // The completion entry takes over what identifies the run: method, host, task, cwd, agent and
  // prompt digest. The destination, command digest and approval id set above are not carried over,
  // and comparing whole entries would show it if they were.
  auto done = audit_completion_entry(e);
  AuditEntry expected;
  expected.phase = "completion";
  expected.method = "task.run";
  expected.host = "conn-1";
  expected.task = "task-1-2";
  expected.cwd = "/a";
  expected.agent = "codex";
  expected.prompt_sha256 = e.prompt_sha256;
  expected.reason = "completed";
  EXPECT_EQ(done, expected);
}

TEST(AuditEntry, DecidedByIsCleanedAndCut) {
  // The limit is 64 characters, not bytes: the snowman and 63 letters make 66 bytes. Control
  // characters are dropped before counting, so in the last row `a` and 63 blanks fill the 64
  // places, `b` is cut off, and trimming leaves `a`.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(100, '\xc3') , "unknown"},  // not UTF-8 at all
      {"\x01\x02 \t\x7f \xc2\x85\xc2\x9f ", "unknown"},
      {std::string(" \xe2\x98\x83") + std::string(70, 'a'), "\xe2\x98\x83" + std::string(63, 'a')},
      {"u\x1bi\n", "ui"},
      {"  ", "unknown"},
      {std::nullopt, "unknown"},
      {"a" + std::string(62, '\x01') + std::string(63, ' ') + "b", "a"},  // cut at 64 kept, then trimmed
  };
  for (const auto& [input, expected] : cases) {
    AuditEntry e;
    // The view points into the table, which outlives the call. The optional type is spelled out
    // because both branches of the conditional need a common type.
    audit_set_decided_by(e, input ? std::optional<std::string_view>(*input) : std::nullopt);
    EXPECT_EQ(e.decided_by, expected) << (input ? *input : "(none)");
  }
}

// Parameters that are no object, or an id that is no string, give no value instead of an
// exception. The number 7 is not turned into text.
TEST(AuditEntry, ReadIdParamTakesATrimmedNonBlankString) {
  EXPECT_EQ(read_id_param(Json{{"id", " task-1-1 "}}), "task-1-1");
  EXPECT_EQ(read_id_param(Json{{"id", "  "}}), std::nullopt);
  EXPECT_EQ(read_id_param(Json{{"id", 7}}), std::nullopt);
  EXPECT_EQ(read_id_param(Json::array({"id"})), std::nullopt);
  EXPECT_EQ(read_id_param(nullptr), std::nullopt);
}

TEST(AppendAuditEntry, ADeniedExecCarriesTheDigestAndNeverTheCommand) {
  TempDir tmp;
  // The command holds two easily found pieces, searched for in the log below, and a letter of two
  // bytes in UTF-8, so commandLen is seen to count bytes.
  const std::string command = "sudo rm -rf ./build && echo 'sekret \xc3\xa4'";
  AuditEntry e = new_audit_entry("ssh.exec", "otl-7");
  audit_set_host(e, "conn-1");
  audit_set_command_digest(e, command);
  audit_mark_denied(e, "command_denied");
  // Taken after the entry was built and just before it is appended, so a time stamped at creation
  // could be too old for the check below.
  const std::uint64_t before = otl::now_millis();
  append_audit_entry(tmp.path(), e);

  const fs::path log = tmp / "logs" / "agent-audit.jsonl";
  // Both the directory and the log are made by the first append and must be closed to other users.
  EXPECT_EQ(mode_of(tmp / "logs"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
  const std::string text = read_text(log);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(text.find("rm -rf"), std::string::npos);
  EXPECT_EQ(text.find("sekret"), std::string::npos);
  Json line = Json::parse(lines[0]);
  EXPECT_GE(line["ts"].get<std::uint64_t>(), before);
  EXPECT_EQ(line["phase"], "request");
  EXPECT_EQ(line["decision"], "deny");
  EXPECT_EQ(line["reason"], "command_denied");
  EXPECT_EQ(line["host"], "conn-1");
  EXPECT_EQ(line["commandLen"], command.size());

  // Compares the digest with that of a separate program, so an error in the hashing code cannot
  // confirm itself. sha256sum prints the 64 hex digits first and the file name after them; the
  // test needs it installed.
  write_text(tmp / "command.txt", command);
  auto sum = otl::test::support::run_command({"sha256sum", (tmp / "command.txt").string()});
  ASSERT_EQ(sum.status, 0) << sum.output;
  EXPECT_EQ(line["commandSha256"], sum.output.substr(0, 64));

  append_audit_entry(tmp.path(), audit_completion_entry(e));
  EXPECT_EQ(lines_of(read_text(log)).size(), 2u);  // appended, never rewritten
}

TEST(AppendAuditEntry, AFailedWriteLosesTheLineWithOneStandardErrorLine) {
  TempDir tmp;
  // With a plain file in the place of the directory, opening the log fails with ENOTDIR, even when
  // the test runs as root.
  write_text(tmp / "logs", "a regular file where the directory belongs");
  // The append reports no failure to its caller, so a request goes on without its audit line. Two
  // failed appends must give two messages, one for each lost line.
  const std::string err = capture_stderr(tmp, [&] {
    append_audit_entry(tmp.path(), new_audit_entry("ping", "1"));
    append_audit_entry(tmp.path(), new_audit_entry("hosts.list", "2"));
  });
  const std::string line = "otl agent: could not write the audit log " + (tmp / "logs" / "agent-audit.jsonl").string() +
                           ": " + errno_text(ENOTDIR);
  EXPECT_EQ(lines_of(err), (std::vector<std::string>{line, line}));
  EXPECT_EQ(read_text(tmp / "logs"), "a regular file where the directory belongs");

  // Text that is not UTF-8 cannot be encoded: the line is lost the same way.
  TempDir other;
  const std::string bad = capture_stderr(tmp, [&] { append_audit_entry(other.path(), new_audit_entry("ping", "\xff")); });
  // Only the start of the message is fixed; the reason after it comes from the encoding step.
  EXPECT_TRUE(bad.starts_with("otl agent: could not write the audit log " +
                              (other / "logs" / "agent-audit.jsonl").string() + ": could not encode the audit entry: "))
      << bad;
  EXPECT_EQ(read_text(other / "logs" / "agent-audit.jsonl"), "");
}

// Each writer fills its lines with a letter of its own and numbers them, so mixed, lost or
// reordered lines can all be told apart afterwards.
TEST(AppendAuditEntry, TwoProcessesAppendingLeaveOnlyWholeLines) {
  TempDir tmp;
  constexpr int kLines = 1000;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    // The child leaves through _exit, which skips destructors. A normal return would run the one
    // of TempDir and delete the directory while the other process still writes, and would also
    // carry on with the test run a second time.
    if (children[c] == 0) {
      for (int i = 0; i < kLines; ++i) {
        AuditEntry e = new_audit_entry("task.run", "p" + std::to_string(c) + "-" + std::to_string(i));
        audit_set_command_digest(e, std::string(200 + i % 50, 'x'));
        audit_set_cwd(e, std::string(300, static_cast<char>('a' + c)));
        append_audit_entry(tmp.path(), e);
      }
      ::_exit(0);
    }
  }
  // Both children must have ended before the log is read, or lines could still be missing. A
  // crashed child fails here and not as a puzzling line count.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = lines_of(read_text(tmp / "logs" / "agent-audit.jsonl"));
  ASSERT_EQ(lines.size(), 2u * kLines);
  int seen[2] = {0, 0};
  for (const auto& line : lines) {
    // Parsing without exceptions lets a damaged line be printed in the failure message.
    Json j = Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    const std::string id = j["id"];
    // Ids look like `p1-17`, so the character after `p` is the number of the writer. It is checked
    // before use because it indexes `seen`.
    const int c = id[1] - '0';
    ASSERT_TRUE(c == 0 || c == 1) << line;
    EXPECT_EQ(j["id"], "p" + std::to_string(c) + "-" + std::to_string(seen[c]));  // each writer's lines in order
    EXPECT_EQ(j["cwd"], std::string(300, static_cast<char>('a' + c)));
    ++seen[c];
  }
  EXPECT_EQ(seen[0], kLines);
  EXPECT_EQ(seen[1], kLines);
}

}  // namespace
}  // namespace otl::agent
