// otl-mcp end to end: the real otld serving a data directory with a saved host, a real sshd
// behind it.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../daemon/otld_process.hpp"
#include "mcp_process.hpp"
#include "otl/core/json.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::mcp::test;
using otl::test::support::Sshd;
using otl::test::support::TempDir;
using Json = nlohmann::json;

TEST(McpSshd, ToolsDriveASavedHostThroughOtld) {
  Sshd sshd;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const Json host = {{"id", "h1"},
                     {"name", "web"},
                     {"host", "127.0.0.1"},
                     {"port", sshd.port()},
                     {"username", sshd.user()},
                     {"authType", "key"},
                     {"privateKeyPath", sshd.client_key().private_key.string()},
                     {"restoreForwards", false},
                     {"forwards", Json::array()}};
  std::ofstream(data / "config.json") << Json{{"connections", {host}}, {"settings", Json::object()}}.dump(2);
  otl::daemon::test::Otld otld;
  otl::daemon::test::start_otld(otld, {"--data-dir", data.string()}, dir.path(), {{"SSH_AUTH_SOCK", std::nullopt}});
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "agent/endpoint.json") && fs::exists(data / "agent/token"); }))
      << otld.err();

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
  ASSERT_EQ(got.size(), 4u) << r.out;
  auto text = [&](std::size_t i) { return got[i]["content"][0]["text"].get<std::string>(); };

  ASSERT_EQ(got[0]["isError"], false) << text(0);
  const auto hosts = Json::parse(text(0))["hosts"];
  ASSERT_EQ(hosts.size(), 1u) << text(0);
  EXPECT_EQ(hosts[0]["id"], "h1");
  EXPECT_EQ(hosts[0]["name"], "web");

  ASSERT_EQ(got[1]["isError"], false) << text(1);
  EXPECT_EQ(text(1), R"({"exitCode":3,"signal":null,"stderr":"err\n","stderrTruncated":false,"stdout":"hi\n","stdoutTruncated":false,"timedOut":false,"truncated":false})");

  ASSERT_EQ(got[2]["isError"], false) << text(2).substr(0, 300);
  const auto big = Json::parse(text(2));
  EXPECT_EQ(big["stdout"].get<std::string>(), std::string(1048576, 'x'));
  EXPECT_EQ(big["stdoutTruncated"], true);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["exitCode"], 0);

  EXPECT_EQ(got[3]["isError"], true);
  EXPECT_EQ(Json::parse(text(3))["code"], "not_found") << text(3);
}
