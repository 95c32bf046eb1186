// Tool calls of the real otl-mcp: argument checks, the exec gate, the requests each tool builds
// and how it reads the bridge's answers (a real bridge host whose dispatcher is scripted), the
// forward slots, and endpoint discovery.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "mcp_process.hpp"
#include "otl/core/json.hpp"
#include "otl/test/support.hpp"
#include "scripted_bridge.hpp"

namespace fs = std::filesystem;
using namespace otl::mcp::test;
using namespace std::chrono_literals;
using otl::test::support::TempDir;
using Json = nlohmann::json;

namespace {

// Brings tool results and protocol errors into one form. `response` keeps the whole line for
// checks on the id or the exact shape.
struct Answer {
  bool is_error = false;
  std::string text;
  Json response;
};

// The answer to the request of `id` among the output lines.
Answer answer_of(const std::string& line) {
  // A tool result gives its own flag and first text. A protocol error counts as a failure and
  // reads like "rpc -32602 Invalid params: ...", so the two kinds of failure can't be mistaken for
  // each other.
  Answer a;
  a.response = Json::parse(line);
  if (a.response.contains("result")) {
    a.is_error = a.response["result"]["isError"].get<bool>();
    a.text = a.response["result"]["content"][0]["text"].get<std::string>();
  } else {
    a.is_error = true;
    a.text = "rpc " + std::to_string(a.response["error"]["code"].get<int>()) + " " +
             a.response["error"]["message"].get<std::string>();
  }
  return a;
}

// Each line must be a JSON response: an empty or stray line makes the parser throw, which fails
// the test.
std::vector<Answer> answers(const std::string& out) {
  std::vector<Answer> all;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    // A last line without a line feed still counts. For "a\nb" the second round takes "b" up to
    // the size 3, sets `start` to 4 and the loop ends.
    if (nl == std::string::npos) nl = out.size();
    all.push_back(answer_of(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return all;
}

// An environment in which nothing serves: every search candidate is empty.
EnvChanges nothing_serves(const TempDir& home) {
  // HOME and XDG_DATA_HOME are moved into the temporary directory so that a host running for the
  // developer isn't found. The paths need not exist.
  return {{"OTL_AGENT_ENDPOINT", std::nullopt}, {"OTL_AGENT_TOKEN", std::nullopt},
          {"OTL_DATA_DIR", (home.path() / "data").string()}, {"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home.path() / "xdg").string()}};
}

// The failure text with its candidates in search order: the data directory, two places near the
// binary, then the platform directory. `nothing_serves` can't redirect the two near the binary, so
// a descriptor left in the build tree would change the outcome.
std::string searched(const TempDir& home) {
  const fs::path bin = fs::path(OTL_MCP_BINARY).parent_path();
  return "No agent endpoint found. Is Ostrel or the otld daemon running?\nLooked in:\n  " +
         (home.path() / "data/agent/endpoint.json").string() + "\n  " +
         (bin / "startup-data/agent/endpoint.json").string() + "\n  " +
         (bin.parent_path() / "startup-data/agent/endpoint.json").string() + "\n  " +
         (home.path() / "xdg/com.ostrel.vantle/agent/endpoint.json").string() +
         "\nSet OTL_DATA_DIR to the data directory the host serves, or OTL_AGENT_ENDPOINT to the agent/endpoint.json "
         "file (or its data directory).";
}

// The end of the refusal. The test puts "otl-mcp: " and the quoted tool name in front.
const std::string kDisabled = " is disabled because the server was started without --allow-exec. Restart otl-mcp with --allow-exec to run commands that change a remote host.";

}  // namespace

// Argument refusals come before the bridge is looked for; a valid call with nothing serving
// fails with the search's text.
TEST(McpTools, ArgumentChecksComeBeforeDiscovery) {
  TempDir home;
  struct Case {
    std::string tool;
    std::string args;
    std::string refusal;  // empty: the call is valid and reaches discovery
  };
  // 49152 is 48 * 1024, the largest prompt accepted, and the next string is one byte longer.
  const std::string prompt_ok(49152, 'a');
  const std::string prompt_long(49153, 'a');
  // A quote takes two bytes once escaped, so these 30000 bytes pass the plain length check but
  // need 60000 when escaped.
  const std::string quotes(30000, '"');
  // 18446744073709551615 is the largest unsigned 64-bit value and passes, while the next number is
  // refused. Blank text is refused for required arguments, but a blank `shell` or `cwd` counts as
  // left out. Unknown arguments are ignored. Where the escaped quotes are inserted, `substr(1)`
  // drops the opening quote that the literal before it already has, and the closing one stays.
  const std::vector<Case> cases = {
      {"otl_ssh_exec", "{}", "missing required string argument `host`"},
      {"otl_ssh_exec", R"({"host":"  \t"})", "`host` must not be empty"},
      {"otl_ssh_exec", R"({"host":7,"command":"x"})", "missing required string argument `host`"},
      {"otl_ssh_exec", R"({"host":"web"})", "missing required string argument `command`"},
      {"otl_ssh_exec", R"({"host":"web","command":"x","timeoutSec":-1})", "`timeoutSec` must be a non-negative integer"},
      {"otl_ssh_exec", R"({"host":"web","command":"x","timeoutSec":1.5})", "`timeoutSec` must be a non-negative integer"},
      {"otl_ssh_exec", R"({"host":"web","command":"x","timeoutSec":"10"})", "`timeoutSec` must be a non-negative integer"},
      {"otl_ssh_exec", R"({"host":"web","command":"x","timeoutSec":18446744073709551616})", "`timeoutSec` must be a non-negative integer"},
      {"otl_ssh_exec", R"({"host":"web","command":"x","timeoutSec":18446744073709551615})", ""},
      {"otl_ssh_exec", R"({"host":"web","command":"x","timeoutSec":null,"other":1})", ""},
      {"otl_net_open", R"({"host":"web"})", "missing required string argument `dest`"},
      {"otl_net_open", R"({"host":"web","dest":"db:1","ttlSec":true})", "`ttlSec` must be a non-negative integer"},
      {"otl_task_run", R"({"host":"web","command":"x","cwd":3})", "`cwd` must be a string"},
      {"otl_task_run", R"({"host":"web","command":"x","shell":" posix"})", "`shell` must be posix, cmd or powershell, got ` posix`"},
      {"otl_task_run", R"({"host":"web","command":"x","shell":"Posix"})", "`shell` must be posix, cmd or powershell, got `Posix`"},
      {"otl_task_run", R"({"host":"web","command":"x","shell":1})", "`shell` must be a string"},
      {"otl_task_run", R"({"host":"web","command":"x","shell":"  ","cwd":"  "})", ""},
      {"otl_agent_run", R"({"host":"web"})", "missing required string argument `agent`"},
      {"otl_agent_run", R"({"host":"web","agent":" "})", "`agent` must not be empty"},
      {"otl_agent_run", R"({"host":"web","agent":"claude"})", "`agent` must be pi, codex or custom, got `claude`"},
      {"otl_agent_run", R"({"host":"web","agent":"pi"})", "missing required string argument `prompt`"},
      {"otl_agent_run", R"({"host":"web","agent":"pi","prompt":")" + prompt_ok + "\"}", ""},
      {"otl_agent_run", R"({"host":"web","agent":"pi","prompt":")" + prompt_long + "\"}",
       "`prompt` is 49153 bytes; an agent prompt accepts at most 49152 bytes (48 KiB)"},
      {"otl_agent_run", R"({"host":"web","agent":"pi","prompt":")" + Json(quotes).dump().substr(1) + "}",
       "`prompt` needs 60000 bytes once JSON-escaped; an agent prompt accepts at most 49152 bytes (remove quotes, "
       "backslashes or control characters)"},
      {"otl_agent_run", R"({"host":"web","agent":"pi","prompt":"p","sandbox":"none"})",
       "`sandbox` must be read-only or workspace-write, got `none`"},
      {"otl_agent_run", R"({"host":"web","agent":"pi","prompt":"p","model":false})", "`model` must be a string"},
      {"otl_agent_run", R"({"host":"web","agent":"custom","prompt":"p","customCommand":"   "})",
       "`customCommand` is required when `agent` is custom"},
      {"otl_agent_run", R"({"host":"web","agent":"codex","prompt":"p","customCommand":"run"})",
       "`customCommand` is only valid when `agent` is custom; pi and codex run their own command"},
      {"otl_agent_run", R"({"host":"web","agent":"custom","prompt":"p","customCommand":"run","timeoutSec":-3})",
       "`timeoutSec` must be a non-negative integer"},
      {"otl_task_status", "{}", "missing required string argument `taskId`"},
      {"otl_task_logs", R"({"taskId":""})", "`taskId` must not be empty"},
      {"otl_task_cancel", R"({"taskId":["t"]})", "missing required string argument `taskId`"},
      {"otl_task_retry", R"({"taskId":"t-1"})", ""},
      {"otl_hosts_list", "null", ""},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is the id, which ties each answer to its case.
    input += tool_call(static_cast<int>(i), cases[i].tool, cases[i].args);
  }
  // The flag is given so that the exec gate doesn't answer in place of the argument checks.
  auto r = run_mcp({"--allow-exec"}, input, home.path(), nothing_serves(home));
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = answers(r.out);
  ASSERT_EQ(got.size(), cases.size()) << r.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].args.substr(0, 80));
    EXPECT_EQ(got[i].response["id"], i);
    // A valid call gets as far as discovery and fails there as a tool result. A refused one is a
    // protocol error with code -32602.
    if (cases[i].refusal.empty()) {
      EXPECT_EQ(got[i].text, searched(home));
      EXPECT_TRUE(got[i].is_error);
    } else {
      EXPECT_EQ(got[i].text, "rpc -32602 Invalid params: " + cases[i].refusal);
    }
  }
}

TEST(McpTools, WithoutTheFlagTheChangingToolsAreRefusedBeforeTheirArguments) {
  TempDir home;
  // A working bridge is offered, so the refusals can't come from a failed discovery.
  ScriptedBridge bridge(home.path() / "served");
  const std::vector<std::string> changing = {"otl_ssh_exec", "otl_net_open", "otl_task_run",
                                             "otl_agent_run", "otl_task_cancel", "otl_task_retry"};
  std::string input;
  // Most of these tools need arguments that `{}` lacks. Getting the disabled text and not "missing
  // required" shows that the gate comes first.
  for (std::size_t i = 0; i < changing.size(); ++i) input += tool_call(static_cast<int>(i), changing[i], "{}");
  // Tools that just read need no flag. They follow the six refused calls, so their answers are at
  // positions 6 to 8.
  input += tool_call(10, "otl_hosts_list", "{}") + tool_call(11, "otl_task_status", R"({"taskId":"t-1"})") +
           tool_call(12, "otl_task_logs", R"({"taskId":"log-1"})");
  auto r = run_mcp({}, input, home.path(), {{"OTL_AGENT_ENDPOINT", bridge.data_dir().string()}});
  auto got = answers(r.out);
  ASSERT_EQ(got.size(), changing.size() + 3) << r.out;
  for (std::size_t i = 0; i < changing.size(); ++i) {
    EXPECT_TRUE(got[i].is_error);
    EXPECT_EQ(got[i].text, "otl-mcp: `" + changing[i] + "`" + kDisabled);
    // Comparing the dumped text checks the complete result, so an extra or missing key fails as
    // well.
    EXPECT_EQ(got[i].response["result"].dump(),
              Json({{"content", {{{"text", got[i].text}, {"type", "text"}}}}, {"isError", true}}).dump());
  }
  EXPECT_FALSE(got[6].is_error) << got[6].text;
  EXPECT_FALSE(got[7].is_error) << got[7].text;
  EXPECT_EQ(got[8].text, "line1\n");
  // Three requests in total: none of the six refused calls reached the bridge.
  EXPECT_EQ(bridge.requests(), (std::vector<std::string>{R"(hosts.list {})", R"(task.status {"id":"t-1"})",
                                                         R"(task.logs {"id":"log-1"})"}));
}

// Each tool's one request, its params with sorted keys and null for what was left out, and the
// answer read from the scripted events.
TEST(McpTools, RequestsAndAnswers) {
  TempDir home;
  // The bridge's answers depend on the ids, commands and destinations used in the cases, so those
  // strings can't be changed freely.
  ScriptedBridge bridge(home.path() / "served");
  struct Case {
    std::string tool;
    std::string args;
    std::string request;  // "method params"
    bool is_error;
    std::string text;
  };
  // Starting a task, starting an agent and retrying a task give the same answer.
  const std::string start = R"({"note":"started; poll otl_task_status/otl_task_logs","status":"running","taskId":"task-9"})";
  // The `taskId` of a tool travels as `id`. Optional values left out are sent as null, except for
  // `net.open`, which leaves `ttlSec` out altogether. A timeout of 0 is sent as 0 and not as null.
  // A blank `cwd` becomes null, but the host " web " keeps its spaces. The bytes EF BF BD are
  // U+FFFD in UTF-8; they stand in an ordinary literal between two raw ones because raw strings
  // don't process escapes.
  const std::vector<Case> cases = {
      {"otl_hosts_list", R"({"ignored":1})", "hosts.list {}", false,
       R"({"hosts":[{"address":"127.0.0.1","id":"h1","name":"web"}]})"},
      {"otl_task_status", R"({"taskId":"t-1"})", R"(task.status {"id":"t-1"})", false, R"({"id":"t-1","status":"cancel_requested"})"},
      {"otl_task_status", R"({"taskId":"t-task"})", R"(task.status {"id":"t-task"})", true,
       "unexpected agent response: "},
      {"otl_task_cancel", R"({"taskId":"t-err"})", R"(task.cancel {"id":"t-err"})", true, "Task t-err was not found (not_found)"},
      {"otl_task_cancel", R"({"taskId":"t-foreign"})", R"(task.cancel {"id":"t-foreign"})", true, "Request is broken (bad_request)"},
      {"otl_ssh_exec", R"({"host":"web","command":"hi"})", R"(ssh.exec {"command":"hi","host":"web","timeoutSec":null})", false,
       R"({"exitCode":3,"signal":null,"stderr":"warn )" "\xEF\xBF\xBD" R"(","stderrTruncated":false,"stdout":"hi\n","stdoutTruncated":false,"timedOut":false,"truncated":false})"},
      {"otl_ssh_exec", R"({"host":"web","command":"signal","timeoutSec":0})", R"(ssh.exec {"command":"signal","host":"web","timeoutSec":0})",
       false, R"({"exitCode":null,"signal":"TERM","stderr":"","stderrTruncated":false,"stdout":"","stdoutTruncated":false,"timedOut":true,"truncated":false})"},
      {"otl_ssh_exec", R"({"host":"web","command":"badb64"})", R"(ssh.exec {"command":"badb64","host":"web","timeoutSec":null})", true,
       "the agent sent invalid base64 output: "},
      {"otl_ssh_exec", R"({"host":"web","command":"limit","timeoutSec":30})", R"(ssh.exec {"command":"limit","host":"web","timeoutSec":30})", true,
       R"({"code":"output_limit","error":"The command wrote more than 8 MiB","exitCode":null,"signal":null,"stderr":"","stderrTruncated":false,"stdout":"partial","stdoutTruncated":false,"timedOut":false,"truncated":false})"},
      {"otl_ssh_exec", R"({"host":"web","command":"closed"})", R"(ssh.exec {"command":"closed","host":"web","timeoutSec":null})", true,
       "the agent closed the request (session_closed)"},
      {"otl_task_logs", R"({"taskId":"log-1"})", R"(task.logs {"id":"log-1"})", false, "line1\n"},
      {"otl_task_run", R"({"host":"web","command":"sleep 1","cwd":"  ","shell":"cmd"})",
       R"(task.run {"command":"sleep 1","cwd":null,"host":"web","shell":"cmd","timeoutSec":null})", false, start},
      {"otl_task_run", R"({"host":" web ","command":"refused","cwd":"/srv","timeoutSec":5})",
       R"(task.run {"command":"refused","cwd":"/srv","host":" web ","shell":null,"timeoutSec":5})", true,
       "Host web is not allowed by the agent policy (policy_denied)"},
      {"otl_task_run", R"({"host":"web","command":"closed"})",
       R"(task.run {"command":"closed","cwd":null,"host":"web","shell":null,"timeoutSec":null})", true,
       "the agent closed the request (shutdown)"},
      {"otl_agent_run", R"({"host":"web","agent":"custom","prompt":"do it","customCommand":"run $OTL_AGENT_PROMPT_FILE","sandbox":"read-only","model":"m1","timeoutSec":0})",
       R"(agent.run {"agent":"custom","customCommand":"run $OTL_AGENT_PROMPT_FILE","cwd":null,"host":"web","model":"m1","prompt":"do it","sandbox":"read-only","shell":null,"timeoutSec":0})",
       false, start},
      {"otl_agent_run", R"({"host":"web","agent":"pi","prompt":"p","sandbox":"","shell":"powershell","cwd":"C:\\w"})",
       R"(agent.run {"agent":"pi","customCommand":null,"cwd":"C:\\w","host":"web","model":null,"prompt":"p","sandbox":null,"shell":"powershell","timeoutSec":null})",
       false, start},
      {"otl_task_retry", R"({"taskId":"t-old"})", R"(task.retry {"id":"t-old"})", false, start},
      {"otl_net_open", R"({"host":"web","dest":"gone:1","ttlSec":0})", R"(net.open {"dest":"gone:1","host":"web","ttlSec":0})", true,
       "the forward closed before it was ready (session_closed)"},
      {"otl_net_open", R"({"host":"web","dest":"notice:1"})", R"(net.open {"dest":"notice:1","host":"web"})", true,
       "unexpected agent response: "},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) input += tool_call(static_cast<int>(i), cases[i].tool, cases[i].args);
  // The endpoint variable holds a data directory here, and otl-mcp finds the descriptor inside it.
  auto r = run_mcp({"--allow-exec"}, input, home.path(), {{"OTL_AGENT_ENDPOINT", bridge.data_dir().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = answers(r.out);
  ASSERT_EQ(got.size(), cases.size()) << r.out;
  auto requests = bridge.requests();
  // Each case sends exactly one request, which is why the same index fits the cases, the requests
  // and the answers. This must hold before the loop may index `requests`.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].args);
    EXPECT_EQ(requests[i], cases[i].request);
    EXPECT_EQ(got[i].is_error, cases[i].is_error);
    // A text ending in ": " is just the start of the expected message, as the detail after it is
    // not fixed. `rfind` with position 0 matches at the start or not at all.
    if (cases[i].text.ends_with(": ")) EXPECT_EQ(got[i].text.rfind(cases[i].text, 0), 0u) << got[i].text;
    else EXPECT_EQ(got[i].text, cases[i].text);
  }
  // The prefix check leaves the rest of this message open, so the detail is checked here for the
  // response's own content.
  EXPECT_NE(got[2].text.find("t-task"), std::string::npos) << got[2].text;
  // Notices of exec, task starts and forwards reach the operator; the log follower's do not.
  EXPECT_NE(r.err.find("otl-mcp: waiting for approval\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("otl-mcp: task starting\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("otl-mcp: opening\n"), std::string::npos) << r.err;
  // The same run includes a `task.logs` call, so its notice had a chance to appear.
  EXPECT_EQ(r.err.find("following"), std::string::npos) << r.err;
}

TEST(McpTools, OutputIsCappedAtOneMebibytePerStream) {
  TempDir home;
  ScriptedBridge bridge(home.path() / "served");
  auto r = run_mcp({"--allow-exec"},
                   tool_call(1, "otl_ssh_exec", R"({"host":"web","command":"big"})") +
                       tool_call(2, "otl_task_logs", R"({"taskId":"log-big"})"),
                   home.path(), {{"OTL_AGENT_ENDPOINT", bridge.data_dir().string()}});
  auto got = answers(r.out);
  ASSERT_EQ(got.size(), 2u);
  // Cuts the printed text, which could otherwise be more than a mebibyte.
  ASSERT_FALSE(got[0].is_error) << got[0].text.substr(0, 200);
  auto exec = Json::parse(got[0].text);
  // 1048576 bytes are 1 MiB. The cap is counted for each stream by itself: stdout is cut and
  // flagged, while the one byte of stderr stays whole and unflagged. `truncated` is already true
  // when one stream was cut.
  EXPECT_EQ(exec["stdout"].get<std::string>(), std::string(1048576, 'x'));
  EXPECT_EQ(exec["stdoutTruncated"], true);
  EXPECT_EQ(exec["truncated"], true);
  EXPECT_EQ(exec["stderr"], "e");
  EXPECT_EQ(exec["stderrTruncated"], false);
  EXPECT_EQ(exec["exitCode"], 0);
  ASSERT_FALSE(got[1].is_error);
  // A log is plain text without flags, so a closing line reports the cut. It comes after the full
  // 1048576 bytes, which makes the answer a little longer than the cap.
  EXPECT_EQ(got[1].text, std::string(1048576, 'y') + "\n[otl-mcp] task log truncated at 1048576 bytes\n");
}

// Four forwards at most; a fifth fails without reaching the bridge; a forward whose TTL ran out
// gives its slot back; the keepers' connections end with the process.
TEST(McpTools, ForwardSlots) {
  TempDir home;
  ScriptedBridge bridge(home.path() / "served");
  // Slots belong to one process, so the calls below must share a single running otl-mcp and can't
  // go through `run_mcp`.
  McpProcess p({"--allow-exec"}, home.path(), {{"OTL_AGENT_ENDPOINT", bridge.data_dir().string()}});
  // Sends one call and waits for its line before returning, so the slots are taken in a known
  // order.
  auto open = [&](int id, const std::string& dest) {
    p.send(tool_call(id, "otl_net_open", R"({"host":"web","dest":")" + dest + "\"}"));
    auto line = p.line();
    return line ? answer_of(*line) : Answer{true, "<no answer>", {}};
  };
  // Counts the threads of the child that hold a forward, by reading their names under /proc, so
  // this works on Linux. If the process is gone, the error code leaves the loop empty and the
  // count is 0.
  auto keepers = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task", ec)) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps 15 characters of a thread name, so the name compared here is cut to that
      // length. The comparison adds 1 or 0.
      n += name == "otl-mcp-net-ope";
    }
    return n;
  };
  // The destination marks this forward as the one that `expire_forward` ends later.
  auto first = open(1, "expire:1");
  EXPECT_FALSE(first.is_error) << first.text;
  EXPECT_EQ(first.text, R"({"dest":"expire:1","localAddress":"127.0.0.1:40000","ttlSec":600})");
  // With the first one, ids 2 to 4 fill the four slots.
  for (int i = 2; i <= 4; ++i) EXPECT_FALSE(open(i, "db:" + std::to_string(i)).is_error);
  EXPECT_EQ(keepers(), 4);
  auto fifth = open(5, "db:5");
  EXPECT_TRUE(fifth.is_error);
  EXPECT_EQ(fifth.text,
            "otl-mcp already holds 4 port forwards (the per-process limit); use an existing endpoint, wait for a TTL "
            "to expire, or restart otl-mcp");
  // Still four requests: the fifth call was refused inside otl-mcp.
  EXPECT_EQ(bridge.requests().size(), 4u);
  // The bridge ends the first forward: its keeper gives the slot back and ends.
  bridge.expire_forward();
  // The thread ends some time after the bridge closes the forward, so the count is polled until it
  // falls from 4 to 3.
  ASSERT_TRUE(eventually([&] { return keepers() == 3; }));
  // A forward that fails at the bridge gives its slot back at once: one is still free after it.
  EXPECT_EQ(open(6, "gone:1").text, "the forward closed before it was ready (session_closed)");
  // Three slots are held at this point. Id 7 takes the last one, which would fail if the refused
  // "gone:1" had kept it, and id 8 gets the same text as the fifth call.
  EXPECT_FALSE(open(7, "db:7").is_error);
  EXPECT_EQ(open(8, "db:8").text, fifth.text);
  p.close_input();
  // Four forwards are still open here, and they must not keep the process from ending with status
  // 0.
  EXPECT_EQ(p.wait(), 0);
  // The four are those of ids 2, 3, 4 and 7. The bridge may notice the closed connections after
  // the process has ended, hence the polling.
  EXPECT_TRUE(eventually([&] { return bridge.forwards_left() == 4; }));
}

TEST(McpDiscovery, WhereTheEndpointComesFrom) {
  TempDir home;
  // This bridge lies outside the search places, so it is reached when a case names it, by path or
  // by address.
  ScriptedBridge bridge(home.path() / "served");
  // This one sits where the search looks last, under XDG_DATA_HOME, so it answers if nothing
  // before it does.
  ScriptedBridge platform(home.path() / "xdg" / "com.ostrel.vantle");
  const auto served = bridge.data_dir().string();
  const std::string port = bridge.address().substr(bridge.address().rfind(':') + 1);
  const std::string hosts = R"({"hosts":[{"address":"127.0.0.1","id":"h1","name":"web"}]})";
  // A first candidate whose descriptor names an address where nothing listens.
  const fs::path dead = home.path() / "dead";
  fs::create_directories(dead / "agent");
  // Nothing is expected to listen on this port, so connecting to it fails. The number is needed
  // again in the expected message.
  const auto free = otl::test::support::free_port();
  std::ofstream(dead / "agent/endpoint.json")
      << R"({"transport":"tcp","address":"127.0.0.1:)" << free << R"(","protocol":1})";
  // With a token next to the descriptor the candidate is complete, so the failure comes from
  // connecting and not from a missing file.
  std::ofstream(dead / "agent/token") << "secret-token\n";
  struct Case {
    const char* name;
    EnvChanges env;
    std::string text;  // a prefix when it ends with ": "
    bool is_error;
  };
  const auto base = nothing_serves(home);
  // Replaces or adds single variables on top of `base`. What a case doesn't name stays redirected.
  auto with = [&](EnvChanges changes) {
    auto env = base;
    for (auto& [k, v] : changes) env[k] = v;
    return env;
  };
  // Spaces around a literal address are dropped. With a wrong token the text is left empty, so
  // just the failure flag counts. An address off loopback is refused even though a token is given.
  // The case with blanks also moves XDG_DATA_HOME, because otherwise the search would reach
  // `platform` and succeed. In the last case `platform` could answer, but the unreachable
  // descriptor found before it ends the search.
  const std::vector<Case> cases = {
      {"a data directory", with({{"OTL_AGENT_ENDPOINT", served}}), hosts, false},
      {"the descriptor itself", with({{"OTL_AGENT_ENDPOINT", served + "/agent/endpoint.json"}}), hosts, false},
      {"a literal address without a token", with({{"OTL_AGENT_ENDPOINT", "127.0.0.1:4321"}}),
       "OTL_AGENT_TOKEN must be set when OTL_AGENT_ENDPOINT is an address", true},
      {"a literal address with the token", with({{"OTL_AGENT_ENDPOINT", " 127.0.0.1:" + port + " "}, {"OTL_AGENT_TOKEN", bridge.token()}}),
       hosts, false},
      {"a literal address with a wrong token", with({{"OTL_AGENT_ENDPOINT", "127.0.0.1:" + port}, {"OTL_AGENT_TOKEN", "nope"}}),
       "", true},
      {"not loopback", with({{"OTL_AGENT_ENDPOINT", "10.1.2.3:4321"}, {"OTL_AGENT_TOKEN", "t"}}),
       "Agent endpoint address 10.1.2.3:4321 is not loopback; refusing to send the agent token off this machine", true},
      {"a host name", with({{"OTL_AGENT_ENDPOINT", "localhost:4321"}}),
       "OTL_AGENT_ENDPOINT `localhost:4321` is neither an existing descriptor/data directory nor an IP:port address; "
       "use 127.0.0.1:<port> for a literal endpoint",
       true},
      {"a bare name that does not exist", with({{"OTL_AGENT_ENDPOINT", "nothing-here"}}), "Could not read agent endpoint nothing-here: ", true},
      {"blanks are unset", with({{"OTL_AGENT_ENDPOINT", "  \t"}, {"XDG_DATA_HOME", (home.path() / "elsewhere").string()}}),
       "No agent endpoint found. ", true},
      {"the platform directory after an empty OTL_DATA_DIR", base, hosts, false},
      {"the first descriptor found is final", with({{"OTL_DATA_DIR", dead.string()}}),
       "cannot reach the Ostrel agent at 127.0.0.1:" + std::to_string(free) + " (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh process with its own environment. Listing hosts needs no flag, so
    // none is passed.
    auto r = run_mcp({}, tool_call(1, "otl_hosts_list", "{}"), home.path(), c.env);
    auto got = answers(r.out);
    ASSERT_EQ(got.size(), 1u) << r.out;
    EXPECT_EQ(got[0].is_error, c.is_error) << got[0].text;
    // Besides ": ", the endings ". " and " (" also mark a prefix, and an empty text matches
    // anything. Texts with other endings must match in full.
    if (c.text.empty() || c.text.ends_with(": ") || c.text.ends_with(". ") || c.text.ends_with(" (")) {
      EXPECT_EQ(got[0].text.rfind(c.text, 0), 0u) << got[0].text;
    } else {
      EXPECT_EQ(got[0].text, c.text);
    }
    // Discovery writes nothing for a person.
    EXPECT_EQ(r.err, "otl-mcp 0.5.2 on stdio; exec tools disabled (pass --allow-exec to enable them)\n");
  }
  // Just the case that runs on `base` alone reached this bridge. A second request would mean that
  // the search had gone on after the dead descriptor.
  EXPECT_EQ(platform.requests().size(), 1u);
}
