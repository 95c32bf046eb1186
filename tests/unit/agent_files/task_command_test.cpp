/*
 * Checks the pieces that turn a task request into a remote command line and a task record into
 * JSON. The shell name picks a quoting style, and that style is used to put a directory change in
 * front of the command. Quoting gets the closest attention, because a directory that escaped its
 * quotes would run as part of the command. The remaining tests cover which statuses may be retried
 * and which absent fields a record shows as null.
 */
#include "otl/agent_files/task_command.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace otl::agent {
namespace {

TEST(TaskCommand, ParseRemoteShell) {
  struct Case {
    std::optional<std::string> text;
    std::optional<RemoteShell> shell;  // nothing: refused
    std::string refusal;
  };
  // Absent, empty and blank texts all mean posix. Outer spaces are trimmed, but case counts, so
  // `PowerShell` is refused. The refusal quotes the trimmed text.
  const std::vector<Case> cases = {
      {std::nullopt, RemoteShell::posix, ""},
      {"", RemoteShell::posix, ""},
      {" \t ", RemoteShell::posix, ""},
      {"posix", RemoteShell::posix, ""},
      {"  cmd ", RemoteShell::cmd, ""},
      {"powershell", RemoteShell::powershell, ""},
      {"PowerShell", std::nullopt, "--shell must be posix, cmd or powershell, got `PowerShell`"},
      {" bash ", std::nullopt, "--shell must be posix, cmd or powershell, got `bash`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    // The view points into the case's own string, which outlives the call.
    auto parsed = parse_remote_shell(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    if (c.shell) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.shell);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.refusal);
    }
  }
}

TEST(TaskCommand, WrapCommandWithCwd) {
  // Inside double quotes cmd still expands `%` and ends the string at `"`, and a newline ends the
  // command, so such directories are refused and not quoted.
  const std::string cmd_refusal = "--cwd must not contain `\"`, `%` or newlines for --shell cmd";
  struct Case {
    std::optional<std::string> cwd;
    RemoteShell shell;
    std::string line;  // empty: refused with cmd_refusal
  };
  // A blank directory leaves the command unchanged. Posix closes the string, adds an escaped quote
  // and opens it again, while PowerShell doubles the quote. With `&&` the command runs only if the
  // directory change worked. For cmd, `/d` is needed to change the drive as well as the directory.
  const std::vector<Case> cases = {
      {std::nullopt, RemoteShell::posix, "make all"},
      {"  ", RemoteShell::cmd, "make all"},
      {"/srv/it's", RemoteShell::posix, "cd '/srv/it'\\''s' && make all"},
      {" /srv/app ", RemoteShell::posix, "cd '/srv/app' && make all"},
      {"/srv/it's", RemoteShell::powershell, "Set-Location -LiteralPath '/srv/it''s'; make all"},
      {"C:\\work dir", RemoteShell::cmd, "cd /d \"C:\\work dir\" && make all"},
      {"C:\\100%", RemoteShell::cmd, ""},
      {"C:\\\"x\"", RemoteShell::cmd, ""},
      {"C:\\a\nb", RemoteShell::cmd, ""},
      {"C:\\a\rb", RemoteShell::cmd, ""},
      // Only cmd refuses these; the other shells quote them.
      {"/srv/100%", RemoteShell::posix, "cd '/srv/100%' && make all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("(absent)"));
    auto line = wrap_command_with_cwd(c.cwd ? std::optional<std::string_view>(*c.cwd) : std::nullopt, "make all",
                                      c.shell);
    // An empty line can stand for a refusal because an accepted one contains at least the command
    // itself.
    if (c.line.empty()) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), cmd_refusal);
    } else {
      ASSERT_TRUE(line) << line.error();
      EXPECT_EQ(*line, c.line);
    }
  }
  // Empty text still gets its pair of quotes, so it remains an argument and does not vanish from
  // the line.
  EXPECT_EQ(*quote_cmd(""), "\"\"");
  EXPECT_EQ(quote_posix(""), "''");
}

// PowerShell closes a single-quoted string at any of five quote characters; each must be doubled
// in its own form so that nothing after it runs as code.
TEST(TaskCommand, PowerShellQuotingDoublesEveryQuoteForm) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The four curly forms are the UTF-8 bytes E2 80 98 to E2 80 9B. U+2017 ends in 97 and U+201C in
  // 9C, so they test both edges of that range. The last case stops after E2 80, where looking at
  // the third byte would run past the end.
  const std::vector<Case> cases = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"a\u2018b", "'a\u2018\u2018b'"},
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"a\u201Ab", "'a\u201A\u201Ab'"},
      {"a\u201Bb", "'a\u201B\u201Bb'"},
      {"x\u2019; Remove-Item -Recurse C:\\; \u2019", "'x\u2019\u2019; Remove-Item -Recurse C:\\; \u2019\u2019'"},
      {"'\u2018\u2019\u201A\u201B'", "'''\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201B'''"},
      // Neighbours of the quote block and double quotes stay as they are.
      {"\u2017\u201C\u201D\"", "'\u2017\u201C\u201D\"'"},
      // A cut-off sequence at the end is copied, not read past.
      {"ab\xE2\x80", "'ab\xE2\x80'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_powershell(c.text), c.quoted);
  }
  // The same quoting must hold when the directory passes through the wrapper: `calc` stays inside
  // the literal, and only `make` follows it.
  EXPECT_EQ(*wrap_command_with_cwd("C:\\x\u2019; calc; \u2019", "make", RemoteShell::powershell),
            "Set-Location -LiteralPath 'C:\\x\u2019\u2019; calc; \u2019\u2019'; make");
}

TEST(TaskCommand, RetryableStatusesAreExactWords) {
  for (const char* s : {"error", "failed", "timeout", "cancelled", "interrupted"}) EXPECT_TRUE(is_retryable_status(s)) << s;
  for (const char* s : {"running", "succeeded", "Failed", "failed ", "", "cancel_requested"})
    EXPECT_FALSE(is_retryable_status(s)) << s;
}

TEST(TaskCommand, RecordValueSortsKeysAndKeepsTheAbsentRules) {
  TaskRecord r = test::plain_record("task-5-1");
  // Here `cwd`, `error`, `exitCode`, `finishedAt` and `signal` are written as null when unset,
  // while unset fields such as `shell`, `retryOf` and `timeoutSec` are left out altogether.
  EXPECT_EQ(task_record_value(r).dump(),
            R"({"command":"uptime","cwd":null,"error":null,"exitCode":null,"finishedAt":null,"host":"prod",)"
            R"("hostId":"conn-1","id":"task-5-1","logPath":"/d/tasks/task-5-1/output.log","signal":null,)"
            R"("startedAt":5,"status":"running","stderrPath":"/d/tasks/task-5-1/stderr.log",)"
            R"("stdoutPath":"/d/tasks/task-5-1/stdout.log"})");
  r.shell = "cmd";
  r.retry_of = "task-4-1";
  // Zero is a value that was set, so it must appear in the output and not be treated as absent.
  r.timeout_sec = 0;
  r.exit_code = -1;
  const auto value = task_record_value(r);
  EXPECT_EQ(value.at("shell"), "cmd");
  EXPECT_EQ(value.at("retryOf"), "task-4-1");
  EXPECT_EQ(value.at("timeoutSec"), 0);
  EXPECT_EQ(value.at("exitCode"), -1);
  EXPECT_FALSE(value.contains("agent"));
}

}  // namespace
}  // namespace otl::agent
