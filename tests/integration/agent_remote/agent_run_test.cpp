// agent.run through the real bridge host and client against a real sshd whose sessions find
// stand-in pi and codex programs (scripts this test writes) first on their PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent_bridge_fixture.hpp"
#include "otl/agent_files/audit.hpp"
#include "otl/core/text.hpp"

namespace {

using namespace agent_test;
using namespace std::chrono_literals;
namespace support = otl::test::support;
namespace fs = std::filesystem;

const fs::path kPromptDir = support::test_user_home() / ".otl-agent";

// What a run sent: every event up to and including the final exit or error.
struct AgentEvents {
  std::vector<Json> events;
  std::string out;  // the stdout events' bytes
  std::string err;  // the stderr events' bytes
  // Needs at least one event; run_agent stores one before it can return.
  const Json& last() const { return events.back(); }
  // A run that starts reports its task twice, first as running and then with its final status, so
  // callers expect two entries here. The local list hides the member of the same name.
  std::vector<Json> tasks() const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["event"] == "task") out.push_back(e["task"]);
    return out;
  }
};

// Sends one agent.run and gathers its events in order until a final one. The stdout and stderr
// pieces are decoded and joined as they come, so tests compare whole output however it was split.
AgentEvents run_agent(BridgeClient& client, const Json& params) {
  send(client, "agent.run", params);
  AgentEvents run;
  // The bound stops a run that keeps sending events without a final one from holding the test for
  // ever.
  for (int i = 0; i < 10000; ++i) {
    Json e = next_event(client);
    run.events.push_back(e);
    if (e["event"] == "stdout") run.out += *otl::base64_decode(e["data"].get<std::string>());
    if (e["event"] == "stderr") run.err += *otl::base64_decode(e["data"].get<std::string>());
    const std::string kind = e["event"];
    // The two names in angle brackets are not run events but what next_event answers when the
    // connection gives no further event; stopping on them lets the caller's assertion print what
    // happened.
    if (kind == "exit" || kind == "error" || kind == "<end>" || kind == "<failed>") break;
  }
  return run;
}

// The prompt path inside a record's command line.
std::string prompt_path_in(const std::string& command) {
  // The match refers into the command text, so the path is copied out before returning. With no
  // prompt path in the command the answer is empty, which callers assert against before they use
  // it.
  std::smatch m;
  static const std::regex path("(" + kPromptDir.string() + "/prompt-[0-9]+-[0-9]+-[0-9]+\\.md)");
  return std::regex_search(command, m, path) ? m[1].str() : std::string();
}

// The clean-up runs detached after the run; it is done within a few seconds or not at all.
bool gone_soon(const fs::path& p) {
  // Polls up to 100 times, 100 ms apart, so it gives up after about ten seconds and returns as
  // soon as the file is gone.
  for (int i = 0; i < 100; ++i) {
    if (!fs::exists(p)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The prompt files this process's bridge made (their names carry its pid); other test
// processes share the test user's home.
std::size_t prompt_files() {
  // The dashes on both sides make the whole number match: pid 43 gives "-43-", which is not found
  // in a name holding "-4321-".
  const std::string mine = "-" + std::to_string(::getpid()) + "-";
  std::size_t n = 0;
  std::error_code ec;
  // With the error code, a prompt directory that does not exist yet counts as zero files instead
  // of throwing.
  for (const auto& e : fs::directory_iterator(kPromptDir, ec))
    if (e.path().filename().string().find(mine) != std::string::npos) ++n;
  return n;
}

class AgentRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new StandInPrograms();
    // Each prints its arguments one a line, then what it was given on standard input.
    bin_->add("pi", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\npwd\n");
    bin_->add("codex",
              "if [ \"$1 $2\" = \"login status\" ]; then\n"
              "  [ -e \"$(dirname \"$0\")/logged-in\" ] && exit 0\n"
              "  echo 'Not logged in' >&2; exit 1\n"
              "fi\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nprintf 'stdin:'; cat\npwd\n");
    // The marker makes `codex login status` exit 0 for the suite; the test of failed prechecks
    // takes it away and restores it.
    std::ofstream(bin_->dir() / "logged-in") << "";
    host_ = new AgentHost({bin_->set_env_line()});
    host_->save("box", "Build Box");
    bridge_ = new AgentBridge(*host_);
  }
  static void TearDownTestSuite() {
    delete bridge_;
    delete host_;
    delete bin_;
  }
  void TearDown() override { bridge_->clear_policy(); }

  // The names under the tasks directory, used to show that a refused run left no record. They are
  // sorted because a directory is listed in no fixed order, and two snapshots must compare equal.
  // A missing directory gives an empty list.
  static Json task_dirs() {
    Json ids = Json::array();
    const auto dir = host_->data_dir() / "tasks";
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) ids.push_back(e.path().filename().string());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static StandInPrograms* bin_;
  static AgentHost* host_;
  static AgentBridge* bridge_;
};

StandInPrograms* AgentRunTest::bin_ = nullptr;
AgentHost* AgentRunTest::host_ = nullptr;
AgentBridge* AgentRunTest::bridge_ = nullptr;

TEST_F(AgentRunTest, PiRunsAsATaskWithThePromptFromItsPrivateFile) {
  // Counted before the run, since the suite shares one audit log and only the lines added from
  // here on belong to this test.
  const auto before = bridge_->audit_count();
  // Quotes, a variable and backquotes: had the remote shell read the prompt as code, the printed
  // argument would differ.
  const std::string prompt = "Fix the build; don't \"break\" $HOME or `this`\nsecond line ✓";
  auto client = bridge_->connect();
  // The host and agent are given with stray spaces and in another letter case. The record below
  // shows the trimmed "build box" as the host, the saved id "box" as hostId, and "pi" as the
  // agent.
  AgentEvents run = run_agent(client, Json{{"host", " build box "}, {"agent", " PI "}, {"prompt", prompt},
                                   {"model", "it's-new"}, {"timeoutSec", 120}});
  ASSERT_EQ(run.last()["event"], "exit") << run.last().dump();
  // The whole event is compared, so an added or missing field fails too.
  EXPECT_EQ(run.last(), (Json{{"id", "otl-1"}, {"event", "exit"}, {"code", 0}, {"signal", nullptr},
                              {"timedOut", false}, {"cancelled", false}}));
  ASSERT_EQ(run.events.front()["event"], "task");
  auto tasks = run.tasks();
  ASSERT_EQ(tasks.size(), 2u);
  const Json& started = tasks[0];
  const Json& done = tasks[1];
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["exitCode"], 0);
  EXPECT_EQ(done["hostId"], "box");
  EXPECT_EQ(done["host"], "build box");
  EXPECT_EQ(done["agent"], "pi");
  EXPECT_EQ(done["shell"], "posix");
  EXPECT_EQ(done["sandbox"], "workspace-write");
  EXPECT_EQ(done["model"], "it's-new");
  EXPECT_EQ(done["timeoutSec"], 120);
  EXPECT_FALSE(done.contains("customCommand"));

  const std::string command = done["command"];
  const std::string path = prompt_path_in(command);
  ASSERT_FALSE(path.empty()) << command;
  // A single quote in the model closes the string, adds an escaped quote and opens it again:
  // it's-new becomes 'it'\''s-new'. The "--" keeps a prompt that starts with a dash from being
  // read as an option. The double quotes keep the file's text one argument, though the shell drops
  // newlines at the end of such a substitution, so the test prompt must not end with one.
  EXPECT_EQ(command, "pi -p --model 'it'\\''s-new' -- \"$(cat '" + path + "')\"");
  // The prompt arrives as one argument, byte for byte, nothing of it expanded.
  EXPECT_EQ(run.out, "[-p]\n[--model]\n[it's-new]\n[--]\n[" + prompt + "]\n" + support::test_user_home().string() + "\n");
  // The exit event does not wait for the clean-up, hence the polling.
  EXPECT_TRUE(gone_soon(path)) << path;

  auto lines = bridge_->audit_lines(before);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["phase"], "request");
  EXPECT_EQ(lines[0]["reason"], "allowed");
  EXPECT_EQ(lines[0]["agent"], "pi");
  // The audit identifies the prompt and the command by their SHA-256; both are computed again here
  // from the exact texts.
  EXPECT_EQ(lines[0]["promptSha256"], otl::agent::sha256_hex(prompt));
  EXPECT_EQ(lines[0]["commandSha256"], otl::agent::sha256_hex(command));
  EXPECT_EQ(lines[0]["commandLen"], command.size());
  EXPECT_EQ(lines[1]["phase"], "completion");
  EXPECT_EQ(lines[1]["reason"], "completed");
  EXPECT_EQ(lines[1]["task"], done["id"]);
  EXPECT_EQ(lines[1]["exitCode"], 0);
  // The connection serves the next request.
  send(client, "ping", Json::object());
  EXPECT_EQ(next_event(client)["event"], "result");
}

TEST_F(AgentRunTest, CodexAndCustomCommandLinesRunWhereAsked) {
  const fs::path work = support::test_user_home();
  struct Case {
    const char* name;
    Json params;
    std::string out_start;  // the stand-in's output before the working directory
  };
  // The outer spaces must reach the agent, so a trimmed prompt would fail both cases.
  const std::string prompt = "  review the diff  ";
  // For codex the working directory follows the prompt without a line break, because cat adds
  // none. The custom command runs echo in between, and its first output, 600, is the file's mode
  // as the running agent sees it.
  const Case cases[] = {
      {"codex reads the prompt on standard input",
       Json{{"host", "box"}, {"agent", "codex"}, {"prompt", prompt}, {"model", "gpt-x"}, {"sandbox", "read-only"},
            {"cwd", "/tmp"}},
       "[exec]\n[--sandbox]\n[read-only]\n[--skip-git-repo-check]\n[-m]\n[gpt-x]\nstdin:" + prompt + "/tmp\n"},
      {"a custom agent finds the file in its variable",
       Json{{"host", "box"}, {"agent", "custom"}, {"prompt", prompt}, {"cwd", "/tmp"},
            {"customCommand", " stat -c %a \"$OTL_AGENT_PROMPT_FILE\"; cat \"$OTL_AGENT_PROMPT_FILE\"; echo; pwd "}},
       "600\n" + prompt + "\n/tmp\n"},
  };
  for (const auto& c : cases) {
    auto client = bridge_->connect();
    AgentEvents run = run_agent(client, c.params);
    ASSERT_EQ(run.last()["event"], "exit") << c.name << ": " << run.last().dump();
    EXPECT_EQ(run.last()["code"], 0) << c.name << run.err;
    EXPECT_EQ(run.out, c.out_start) << c.name;
    auto tasks = run.tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1]["cwd"], "/tmp");
    // The codex command line names the prompt file too, although the agent itself reads standard
    // input, so the clean-up can be watched the same way in both cases.
    const std::string path = prompt_path_in(tasks[1]["command"]);
    ASSERT_FALSE(path.empty()) << tasks[1]["command"];
    EXPECT_TRUE(gone_soon(path)) << c.name;
  }
}

// Each case fails at a different stage before a task exists: the request's own checks, the policy,
// then the remote prechecks. The first two leave no audit line, the others leave one.
TEST_F(AgentRunTest, FailuresBeforeTheTaskLeaveNoRecordAndNoPrompt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json params;
    std::string code;
    std::string message;  // "" when only the code is checked
    std::size_t audit_lines;
    std::string audit_reason;
  };
  // The order counts, because the marker and the pi program stay removed until the loop is over.
  // In the first case the host is unknown too, and the answer is about the agent, so that is
  // checked first. The denied text is in lower case while the placeholder is in capitals, so that
  // rule ignores case.
  const Case cases[] = {
      {"the agent's name", [] {}, Json{{"host", "nowhere"}, {"agent", "Claude"}, {"prompt", "x"}}, "validation",
       "agent must be `pi`, `codex` or `custom`, got `claude`", 0, ""},
      {"an unknown host", [] {}, Json{{"host", "nowhere"}, {"agent", "pi"}, {"prompt", "x"}}, "not_found",
       "Host not found: nowhere (use hosts.list to see the hosts this policy allows)", 0, ""},
      {"the command rules see the placeholder line",
       [] { bridge_->write_policy(Json{{"commands", {{"denyContains", {"__otl_agent_prompt__"}}}}}); },
       Json{{"host", "box"}, {"agent", "pi"}, {"prompt", "x"}}, "policy_denied", "", 1, "command_denied"},
      {"codex not logged in", [] { fs::remove(bin_->dir() / "logged-in"); },
       Json{{"host", "box"}, {"agent", "codex"}, {"prompt", "x"}}, "agent_not_logged_in",
       "agent_not_logged_in: `codex login status` exited with status 1 on the remote host (Not logged in). Run "
       "`codex login` there first",
       1, "agent_not_logged_in"},
      {"pi missing", [] { bin_->remove("pi"); }, Json{{"host", "box"}, {"agent", "pi"}, {"prompt", "x"}},
       "agent_not_installed", "", 1, "agent_not_installed"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The snapshots follow the case's own changes, so any difference afterwards comes from the
    // run.
    const auto before = bridge_->audit_count();
    const Json tasks_before = task_dirs();
    const auto prompts_before = prompt_files();
    auto client = bridge_->connect();
    AgentEvents run = run_agent(client, c.params);
    // A single event means the error came with no task event ahead of it.
    ASSERT_EQ(run.events.size(), 1u) << c.name << ": " << run.last().dump();
    EXPECT_EQ(run.last()["event"], "error") << c.name;
    EXPECT_EQ(run.last()["code"], c.code) << c.name << ": " << run.last().dump();
    if (!c.message.empty()) EXPECT_EQ(run.last()["message"], c.message) << c.name;
    EXPECT_EQ(task_dirs(), tasks_before) << c.name;
    EXPECT_EQ(prompt_files(), prompts_before) << c.name;
    auto lines = bridge_->audit_lines(before);
    ASSERT_EQ(lines.size(), c.audit_lines) << c.name;
    if (c.audit_lines) {
      EXPECT_EQ(lines[0]["reason"], c.audit_reason) << c.name;
      EXPECT_EQ(lines[0]["agent"], c.params["agent"]) << c.name;
    }
    // TearDown runs only once the whole test is over, so without this the rule written by one case
    // would still hold for the cases after it.
    bridge_->clear_policy();
  }
  // Puts back what two of the cases removed, since the other tests in the suite use the same
  // programs.
  bin_->add("pi", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\npwd\n");
  std::ofstream(bin_->dir() / "logged-in") << "";
}

TEST_F(AgentRunTest, AFailedRunKeepsItsRecordAndTheCleanUpStillRuns) {
  auto client = bridge_->connect();
  // The command prints its prompt file's path and then fails. A non-zero status is still an "exit"
  // event carrying the code; "error" is what the runs that did not start ended with.
  AgentEvents run = run_agent(client, Json{{"host", "box"}, {"agent", "custom"}, {"prompt", "x"},
                                   {"customCommand", "echo \"$OTL_AGENT_PROMPT_FILE\"; exit 3"}});
  ASSERT_EQ(run.last()["event"], "exit") << run.last().dump();
  EXPECT_EQ(run.last()["code"], 3);
  auto tasks = run.tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1]["status"], "failed");
  EXPECT_EQ(tasks[1]["customCommand"], "echo \"$OTL_AGENT_PROMPT_FILE\"; exit 3");
  // Drops the newline that echo added, so the path the agent saw can be compared with the one in
  // the record.
  const std::string path = std::string(otl::trim_unicode(run.out));
  EXPECT_EQ(path, prompt_path_in(tasks[1]["command"]));
  EXPECT_TRUE(gone_soon(path));
}

TEST_F(AgentRunTest, AskModeShowsThePromptAndRunsNothingWhenDenied) {
  bridge_->write_policy(Json{{"mode", "ask"}});
  const auto prompts_before = prompt_files();
  const Json tasks_before = task_dirs();
  auto client = bridge_->connect();
  // The prompt hides an escape sequence that would clear a terminal. The approval text shows the
  // escape byte as a space but counts the bytes sent: 4 for "tidy", 1 for the escape, 3 for "[2J"
  // and 3 for " up" make 11.
  send(client, "agent.run",
       Json{{"host", "box"}, {"agent", "custom"}, {"prompt", "tidy\x1b[2J up"}, {"cwd", "/srv/a"},
            {"customCommand", "run-it"}});
  EXPECT_EQ(next_event(client)["event"], "notice");
  auto pending = bridge_->wait_for_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->method, "agent.run");
  EXPECT_EQ(pending->display, "Remote agent `custom` on Build Box\nprompt (11 bytes):\ntidy [2J up\ncwd: /srv/a");
  // The command shown for approval has the placeholder where a run's command has the real prompt
  // path.
  EXPECT_EQ(pending->command, "export OTL_AGENT_PROMPT_FILE='__OTL_AGENT_PROMPT__'; run-it");
  EXPECT_EQ(pending->cwd, "/srv/a");
  // The run is held until this decision, so the answer read next is the refusal.
  bridge_->decide(pending->id, false);
  auto answer = next_event(client);
  EXPECT_EQ(answer["code"], "policy_denied") << answer.dump();
  EXPECT_EQ(prompt_files(), prompts_before);
  EXPECT_EQ(task_dirs(), tasks_before);
}

// A server that will not open files for writing: the upload fails, nothing is run.
TEST(AgentRunUpload, RefusedUploadIsAnInternalErrorWithItsAuditLine) {
  // The SFTP server refuses open requests only for this test, which therefore builds its own host
  // and bridge instead of using the shared ones.
  AgentHost host({"Subsystem sftp internal-sftp -P open"});
  host.save("box", "Box");
  AgentBridge bridge(host);
  auto client = bridge.connect();
  AgentEvents run = run_agent(client, Json{{"host", "box"}, {"agent", "custom"}, {"prompt", "x"}, {"customCommand", "true"}});
  ASSERT_EQ(run.events.size(), 1u) << run.last().dump();
  EXPECT_EQ(run.last()["code"], "internal");
  EXPECT_TRUE(run.last()["message"].get<std::string>().starts_with("Could not create the agent prompt " +
                                                                    kPromptDir.string() + "/prompt-"))
      << run.last().dump();
  auto lines = bridge.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The failed upload leaves just a completion line, where a run that starts leaves a request line
  // and then a completion line.
  EXPECT_EQ(lines[0]["phase"], "completion");
  EXPECT_EQ(lines[0]["reason"], "prompt_upload_failed");
}

}  // namespace

namespace {

// An SFTP server that refuses every request with a status text that is not UTF-8, as a server
// in another locale may write it.
constexpr const char* kRefusingSftp = R"(import struct, sys
i, o = sys.stdin.buffer, sys.stdout.buffer
def take(n):
    b = b''
    while len(b) < n:
        c = i.read(n - len(b))
        if not c: sys.exit(0)
        b += c
    return b
while True:
    n, = struct.unpack('>I', take(4))
    body = take(n)
    if body[0] == 1:
        o.write(struct.pack('>IBI', 5, 2, 3))
    else:
        msg = b'disque \xff\xfe plein'
        reply = struct.pack('>BII', 101, struct.unpack('>I', body[1:5])[0], 4) + struct.pack('>I', len(msg)) + msg + struct.pack('>I', 0)
        o.write(struct.pack('>I', len(reply)) + reply)
    o.flush()
)";

// The prompt's upload fails with the server's text: the run still ends with its error, the
// bad bytes replaced, instead of leaving the client waiting for ever.
TEST(AgentRunPeerText, AStatusTextThatIsNotUtf8StillEndsTheRunWithItsError) {
  StandInPrograms bin;
  bin.add("pi", "echo ran\n");
  const auto sftp = bin.dir() / "refusing-sftp.py";  // a directory the test user may read
  // The script answers the opening message (type 1) with version 3 in a 5-byte packet, one for the
  // type and four for the number. Any other request gets a status message (type 101) that repeats
  // the request's id and carries the general failure code 4 with the bad text.
  std::ofstream(sftp) << kRefusingSftp;
  ::chmod(sftp.c_str(), 0644);
  // Only the SFTP subsystem is replaced; commands still run through the shell, so the precheck
  // finds pi and the run gets as far as the upload.
  AgentHost host({bin.set_env_line(), "Subsystem sftp /usr/bin/python3 " + sftp.string()});
  host.save("box", "Build Box");
  AgentBridge bridge(host);
  auto client = bridge.connect();
  AgentEvents run = run_agent(client, Json{{"host", "box"}, {"agent", "pi"}, {"prompt", "x"}});
  ASSERT_EQ(run.last()["event"], "error") << run.last().dump();
  const std::string message = run.last()["message"];
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The text before them survives, and a
  // replacement character stands where they began.
  EXPECT_NE(message.find("disque \uFFFD"), std::string::npos) << message;
  EXPECT_TRUE(otl::is_valid_utf8(message));
  // The connection still serves.
  send(client, "ping", Json::object());
  EXPECT_EQ(next_event(client)["event"], "result");
}

}  // namespace

namespace {

// Stands in for a host whose shell is PowerShell: it splits the command line it is given by
// PowerShell's rules for single-quoted strings (any of the five quote characters opens and
// closes one, two in a row stand for one) and prints each word in brackets.
constexpr const char* kWordsLikePowerShell = R"(import os
s = os.environ.get('SSH_ORIGINAL_COMMAND', '')
if not s.startswith('Set-Location'):  # the file side (SFTP) goes to the real server
    os.execv('/usr/lib/openssh/sftp-server', ['sftp-server'])
quotes = "'\u2018\u2019\u201a\u201b"
words, i = [], 0
while i < len(s):
    c = s[i]
    if c.isspace():
        i += 1
    elif c == ';':
        words.append(';'); i += 1
    elif c in quotes:
        w = ''; i += 1
        while i < len(s):
            if s[i] in quotes:
                if i + 1 < len(s) and s[i + 1] in quotes:
                    w += s[i]; i += 2; continue
                i += 1; break
            w += s[i]; i += 1
        words.append(w)
    else:
        w = ''
        while i < len(s) and not s[i].isspace() and s[i] != ';':
            w += s[i]; i += 1
        words.append(w)
for w in words:
    print('[' + w + ']')
)";

TEST(PowerShellTask, ACwdWithTypographicQuotesStaysOneWord) {
  StandInPrograms bin;
  const auto script = bin.dir() / "powershell-words.py";
  std::ofstream(script) << kWordsLikePowerShell;
  ::chmod(script.c_str(), 0644);
  // ForceCommand starts the script whatever the client asks for, and sshd leaves the requested
  // line in SSH_ORIGINAL_COMMAND. The encoding is set so that the script can print the curly
  // quotes in any locale.
  AgentHost host({"ForceCommand PYTHONIOENCODING=utf-8 /usr/bin/python3 " + script.string()});
  host.save("win", "Windows Box");
  AgentBridge bridge(host);
  auto client = bridge.connect();
  // PowerShell takes a curly quote as the end of a single-quoted string. Left single, the first
  // one would close the path after C:\x, and the Remove-Item that follows would be a command of
  // its own.
  const std::string cwd = "C:\\x\u2019; Remove-Item C:\\data; \u2018";
  send(client, "task.run", Json{{"host", "win"}, {"command", "Get-ChildItem"}, {"cwd", cwd}, {"shell", "powershell"}});
  std::string out;
  Json last;
  for (int i = 0; i < 100; ++i) {
    last = next_event(client);
    if (last["event"] == "stdout") out += *otl::base64_decode(last["data"].get<std::string>());
    const std::string kind = last["event"];
    if (kind == "exit" || kind == "error" || kind == "<end>" || kind == "<failed>") break;
  }
  ASSERT_EQ(last["event"], "exit") << last.dump();
  // The directory comes back as one word with each curly quote once, so the quotes were doubled on
  // the way out. The only separator is the one between Set-Location and the command.
  EXPECT_EQ(out, "[Set-Location]\n[-LiteralPath]\n[" + cwd + "]\n[;]\n[Get-ChildItem]\n");
}

}  // namespace
