// otl-mcp end to end: the real otld serving a data directory with a saved host, a real sshd
// behind it.
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../daemon/otld_process.hpp"
#include "mcp_process.hpp"
#include "otl/core/json.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/tcp.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::mcp::test;
using otl::test::support::Sshd;
using otl::test::support::TempDir;
using Json = nlohmann::json;

namespace {

// otld serving a data directory whose one saved host, "web" (id h1), signs in to a real sshd.
struct SavedHostServed {
  // Declared first because the saved host needs its port and key, and so destroyed last, after the
  // daemon that signs in to it.
  Sshd sshd;
  TempDir dir;
  otl::daemon::test::Otld otld;
  bool ready = false;
  SavedHostServed() {
    fs::create_directories(data());
    const Json host = {{"id", "h1"},
                       {"name", "web"},
                       {"host", "127.0.0.1"},
                       {"port", sshd.port()},
                       {"username", sshd.user()},
                       {"authType", "key"},
                       {"privateKeyPath", sshd.client_key().private_key.string()},
                       {"restoreForwards", false},
                       {"forwards", Json::array()}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon starts and reads it.
    std::ofstream(data() / "config.json") << Json{{"connections", {host}}, {"settings", Json::object()}}.dump(2);
    // Without SSH_AUTH_SOCK the daemon can't use an ssh-agent of the developer's session, so
    // signing in depends on the saved key.
    otl::daemon::test::start_otld(otld, {"--data-dir", data().string()}, dir.path(), {{"SSH_AUTH_SOCK", std::nullopt}});
    // Waits for the descriptor and the token, since either may be written first.
    ready = eventually([&] { return fs::exists(data() / "agent/endpoint.json") && fs::exists(data() / "agent/token"); });
  }
  fs::path data() const { return dir.path() / "data"; }
  EnvChanges env() const { return {{"OTL_AGENT_ENDPOINT", std::nullopt}, {"OTL_DATA_DIR", data().string()}}; }
};

// The tool result of one call on a running otl-mcp: its flag and its text.
std::pair<bool, std::string> call(McpProcess& p, int id, const std::string& tool, const Json& args) {
  // Ids aren't compared, so just one request may be outstanding at a time. A protocol error has no
  // `result` and makes the conversion below throw, so callers must pass arguments the tool
  // accepts.
  p.send(tool_call(id, tool, args.dump()));
  auto line = p.line(std::chrono::seconds(120));
  // A missing answer counts as a failed call, so it shows up in the test's own message.
  if (!line) return {true, "<no answer>"};
  auto result = Json::parse(*line)["result"];
  return {result["isError"].get<bool>(), result["content"][0]["text"].get<std::string>()};
}

}  // namespace

TEST(McpSshd, ToolsDriveASavedHostThroughOtld) {
  SavedHostServed served;
  ASSERT_TRUE(served.ready) << served.otld.err();
  const fs::path data = served.data();
  const TempDir& dir = served.dir;
  // The raw strings hold JSON, where `\\n` stands for a backslash and an n, so the remote printf
  // receives `\n` and expands it itself. The saved host is addressed once by name and once by id.
  // The third command writes 2097152 bytes, twice what is kept of one stream.
  const std::string input =
      tool_call(1, "otl_hosts_list", "{}") +
      tool_call(2, "otl_ssh_exec", R"({"host":"web","command":"printf 'hi\\n'; printf 'err\\n' >&2; exit 3"})") +
      tool_call(3, "otl_ssh_exec", R"({"host":"h1","command":"head -c 2097152 /dev/zero | tr '\\0' x","timeoutSec":120})") +
      tool_call(4, "otl_ssh_exec", R"({"host":"nobody","command":"true"})");
  auto r = run_mcp({"--allow-exec"}, input, dir.path(),
                   {{"OTL_AGENT_ENDPOINT", std::nullopt}, {"OTL_DATA_DIR", data.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> got;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) got.push_back(Json::parse(line)["result"]);
  // Four calls, four lines, matched by position below.
  ASSERT_EQ(got.size(), 4u) << r.out;
  auto text = [&](std::size_t i) { return got[i]["content"][0]["text"].get<std::string>(); };

  ASSERT_EQ(got[0]["isError"], false) << text(0);
  const auto hosts = Json::parse(text(0))["hosts"];
  ASSERT_EQ(hosts.size(), 1u) << text(0);
  EXPECT_EQ(hosts[0]["id"], "h1");
  EXPECT_EQ(hosts[0]["name"], "web");

  // A remote exit status of 3 isn't a tool error: the call itself worked, and the status is part
  // of the answer.
  ASSERT_EQ(got[1]["isError"], false) << text(1);
  EXPECT_EQ(text(1), R"({"exitCode":3,"signal":null,"stderr":"err\n","stderrTruncated":false,"stdout":"hi\n","stdoutTruncated":false,"timedOut":false,"truncated":false})");

  ASSERT_EQ(got[2]["isError"], false) << text(2).substr(0, 300);
  const auto big = Json::parse(text(2));
  // Half of the 2097152 bytes are kept. Exit code 0 further down shows that the command still ran
  // to its end after the cap was reached.
  EXPECT_EQ(big["stdout"].get<std::string>(), std::string(1048576, 'x'));
  EXPECT_EQ(big["stdoutTruncated"], true);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["exitCode"], 0);

  EXPECT_EQ(got[3]["isError"], true);
  // The refusal of an unknown host is a JSON object too, so its code can be read without parsing
  // the message.
  EXPECT_EQ(Json::parse(text(3))["code"], "not_found") << text(3);
}

// A task started, followed to its end, read back, retried and a second one cancelled; a forward
// opened through the saved host reaches a loopback server of the test.
TEST(McpSshd, TasksAndForwardsThroughOtld) {
  SavedHostServed served;
  ASSERT_TRUE(served.ready) << served.otld.err();
  otl::test::support::TcpServer echo(otl::test::support::TcpServer::echo());
  McpProcess p({"--allow-exec"}, served.dir.path(), served.env());
  int id = 0;
  // A failed call becomes a status such as "<message>". That differs from "running", so polling
  // stops at once and the checks that follow print the reason.
  auto status_of = [&](const std::string& task) {
    auto [failed, text] = call(p, ++id, "otl_task_status", {{"taskId", task}});
    return failed ? Json{{"status", "<" + text + ">"}} : Json::parse(text);
  };

  auto [run_failed, started] = call(p, ++id, "otl_task_run", {{"host", "web"}, {"command", "echo out; echo err >&2; exit 2"}});
  ASSERT_FALSE(run_failed) << started;
  const auto start = Json::parse(started);
  EXPECT_EQ(start["note"], "started; poll otl_task_status/otl_task_logs");
  const std::string task = start["taskId"];
  Json record;
  // The assignment inside the condition leaves the last reply in `record` for the checks after the
  // loop.
  ASSERT_TRUE(eventually([&] { return (record = status_of(task))["status"] != "running"; })) << record.dump();
  EXPECT_EQ(record["status"], "failed") << record.dump();
  EXPECT_EQ(record["exitCode"], 2);
  EXPECT_EQ(record["id"], task);
  auto [logs_failed, log] = call(p, ++id, "otl_task_logs", {{"taskId", task}});
  EXPECT_FALSE(logs_failed) << log;
  // Each stream is searched for by itself, because the order in which the two arrive in the log
  // isn't fixed.
  EXPECT_NE(log.find("out\n"), std::string::npos) << log;
  EXPECT_NE(log.find("err\n"), std::string::npos) << log;

  auto [retry_failed, retried] = call(p, ++id, "otl_task_retry", {{"taskId", task}});
  ASSERT_FALSE(retry_failed) << retried;
  const std::string again = Json::parse(retried)["taskId"];
  // A retry is a task of its own with a new id, and its record points back to the first one
  // through `retryOf`.
  EXPECT_NE(again, task);
  ASSERT_TRUE(eventually([&] { return (record = status_of(again))["status"] != "running"; }));
  EXPECT_EQ(record["retryOf"], task);

  // The sleep lasts 60 seconds but `eventually` gives up after 30, so the task can't pass the
  // check below by simply finishing.
  auto [sleep_failed, sleeping] = call(p, ++id, "otl_task_run", {{"host", "h1"}, {"command", "sleep 60"}});
  ASSERT_FALSE(sleep_failed) << sleeping;
  const std::string slow = Json::parse(sleeping)["taskId"];
  auto [cancel_failed, cancelled] = call(p, ++id, "otl_task_cancel", {{"taskId", slow}});
  EXPECT_FALSE(cancel_failed) << cancelled;
  // The answer just confirms the request. The final state comes later and has to be polled for.
  EXPECT_EQ(Json::parse(cancelled)["status"], "cancel_requested");
  ASSERT_TRUE(eventually([&] { return (record = status_of(slow))["status"] != "running"; }));
  EXPECT_EQ(record["status"], "cancelled");
  // The task has ended by now, so the same call is refused, with the code at the end of the text.
  auto [again_failed, not_running] = call(p, ++id, "otl_task_cancel", {{"taskId", slow}});
  EXPECT_TRUE(again_failed);
  EXPECT_TRUE(not_running.ends_with("(task_not_running)")) << not_running;

  // The address is resolved at the far end of the forward. The sshd runs on this machine, so
  // loopback there is the test's own echo server.
  const std::string dest = "127.0.0.1:" + std::to_string(echo.port());
  auto [open_failed, opened] = call(p, ++id, "otl_net_open", {{"host", "web"}, {"dest", dest}, {"ttlSec", 120}});
  ASSERT_FALSE(open_failed) << opened;
  const auto forward = Json::parse(opened);
  EXPECT_EQ(forward["dest"], dest);
  const std::string endpoint = forward["endpoint"];
  ASSERT_TRUE(endpoint.starts_with("127.0.0.1:")) << opened;
  int fd = otl::test::support::connect_loopback(static_cast<std::uint16_t>(std::stoi(endpoint.substr(10))));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(otl::test::support::send_all(fd, "through the forward\n"));
  ::shutdown(fd, SHUT_WR);
  // The sending side was shut down above, which lets the echo server see the end of the data and
  // close. Without that, reading to the end would not finish.
  std::string back;
  EXPECT_TRUE(otl::test::support::read_to_end(fd, back));
  ::close(fd);
  EXPECT_EQ(back, "through the forward\n");
  p.close_input();
  // The forward has up to 120 seconds left, longer than the 60 that `wait` allows, so the process
  // must exit on the end of input and not on the expiry.
  EXPECT_EQ(p.wait(), 0) << p.err();
}
