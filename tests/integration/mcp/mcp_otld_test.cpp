// otl-mcp against the real otld serving a temporary data directory.
#include <sstream>

#include <gtest/gtest.h>

#include "../daemon/otld_process.hpp"
#include "mcp_process.hpp"
#include "otl/core/json.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::mcp::test;
using otl::test::support::TempDir;
using Json = nlohmann::json;

namespace {

struct ServedByOtld {
  TempDir dir;
  otl::daemon::test::Otld otld;
  ServedByOtld() {
    otl::daemon::test::start_otld(otld, {"--data-dir", (dir.path() / "data").string()}, dir.path());
    ready = eventually([&] {
      return fs::exists(dir.path() / "data/agent/endpoint.json") && fs::exists(dir.path() / "data/agent/token");
    });
  }
  fs::path data() const { return dir.path() / "data"; }
  bool ready = false;
};

}  // namespace

// Found through OTL_DATA_DIR; every call reaches the daemon and reads its answer, and a forward
// that failed there gives its slot back.
TEST(McpOtld, CallsReachTheDaemon) {
  ServedByOtld served;
  ASSERT_TRUE(served.ready) << served.otld.err();
  std::string input = tool_call(1, "otl_hosts_list", "{}") +
                      tool_call(2, "otl_ssh_exec", R"({"host":"web","command":"true"})");
  for (int i = 0; i < 5; ++i) input += tool_call(3 + i, "otl_net_open", R"({"host":"web","dest":"db:1"})");
  auto r = run_mcp({"--allow-exec"}, input, served.dir.path(),
                   {{"OTL_AGENT_ENDPOINT", std::nullopt}, {"OTL_DATA_DIR", served.data().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    auto a = Json::parse(line);
    SCOPED_TRACE(line);
    EXPECT_EQ(a["result"]["isError"], true);
    const auto text = a["result"]["content"][0]["text"].get<std::string>();
    if (a["id"] == 2) {
      auto object = Json::parse(text);
      EXPECT_EQ(object["code"], "internal");
      EXPECT_EQ(object["error"], "The agent bridge dispatcher is not available yet");
    } else {
      EXPECT_EQ(text, "The agent bridge dispatcher is not available yet (internal)");
    }
  }
  EXPECT_EQ(n, 7);
}
