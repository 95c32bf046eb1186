// otl-mcp against the real otld serving a temporary data directory.
#include <sys/socket.h>

#include <sstream>

#include <gtest/gtest.h>

#include "../daemon/otld_process.hpp"
#include "mcp_process.hpp"
#include "otl/agent_files/bridge_client.hpp"
#include "otl/core/json.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::mcp::test;
using otl::test::support::TempDir;
using Json = nlohmann::json;
namespace ag = otl::agent;

namespace {

// Members are destroyed in reverse order of declaration, so `otld` goes before the directory it
// was given to serve.
struct ServedByOtld {
  TempDir dir;
  otl::daemon::test::Otld otld;
  bool ready = false;
  ServedByOtld() {
    otl::daemon::test::start_otld(otld, {"--data-dir", data().string()}, dir.path());
    // Either file can appear first, so both must exist before a test may connect. On a timeout the
    // constructor doesn't throw: `ready` stays false and the test reports the daemon's standard
    // error.
    ready = eventually([&] { return fs::exists(data() / "agent/endpoint.json") && fs::exists(data() / "agent/token"); });
  }
  fs::path data() const { return dir.path() / "data"; }

  // The final event the daemon sends a client of its own for the same request.
  ag::Envelope direct(const std::string& method, const Json& params) const {
    auto client = ag::connect_bridge(data() / "agent/endpoint.json");
    if (!client) throw std::runtime_error(client.error());
    // The 60 seconds bound each blocking receive, not the whole loop below: every notice that
    // arrives starts a fresh wait.
    timeval limit{60, 0};
    ::setsockopt(client->writer(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto id = ag::write_bridge_request(*client, method, params);
    if (!id) throw std::runtime_error(id.error());
    for (;;) {
      auto e = ag::await_bridge_response(*client, *id);
      if (!e) throw std::runtime_error(e.error());
      // Notices are progress messages, so the loop reads past them to the event that settles the
      // request.
      if (!std::holds_alternative<ag::event::Notice>(e->event)) return *e;
    }
  }
};

}  // namespace

// Found through OTL_DATA_DIR, every call reaches the daemon and answers what the daemon said;
// forwards that failed there give their slots back, so a fifth still reaches it.
TEST(McpOtld, CallsReachTheDaemonAndRelayItsAnswers) {
  ServedByOtld served;
  ASSERT_TRUE(served.ready) << served.otld.err();
  // The null timeout is spelled out because otl-mcp sends null for a timeout left out. The same
  // object can then serve as tool arguments here and as bridge parameters in `direct` below.
  const Json exec_params = {{"command", "true"}, {"host", "nowhere"}, {"timeoutSec", nullptr}};
  const Json net_params = {{"dest", "db:1"}, {"host", "nowhere"}};
  std::string input = tool_call(1, "otl_hosts_list", "{}") + tool_call(2, "otl_ssh_exec", exec_params.dump());
  // Ids 3 to 7, whose answers land in `got[2]` to `got[6]`.
  for (int i = 0; i < 5; ++i) input += tool_call(3 + i, "otl_net_open", net_params.dump());
  // OTL_AGENT_ENDPOINT is unset because an inherited value would win over OTL_DATA_DIR and lead to
  // another host.
  auto r = run_mcp({"--allow-exec"}, input, served.dir.path(),
                   {{"OTL_AGENT_ENDPOINT", std::nullopt}, {"OTL_DATA_DIR", served.data().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> got;
  std::istringstream lines(r.out);
  // Answers are matched by position, not id. A protocol error has no `result`, so it shows up here
  // as null.
  for (std::string line; std::getline(lines, line);) got.push_back(Json::parse(line)["result"]);
  ASSERT_EQ(got.size(), 7u) << r.out;
  auto text = [&](std::size_t i) { return got[i]["content"][0]["text"].get<std::string>(); };

  const auto hosts = served.direct("hosts.list", Json::object());
  // Success and refusal are both accepted, as long as the tool gives the same as the daemon gave
  // directly.
  if (const auto* res = std::get_if<ag::event::Result>(&hosts.event)) {
    EXPECT_EQ(got[0]["isError"], false);
    EXPECT_EQ(text(0), res->data.dump());
  } else {
    const auto& e = std::get<ag::event::Error>(hosts.event);
    EXPECT_EQ(text(0), e.message + " (" + e.code + ")");
  }
  const auto exec = served.direct("ssh.exec", exec_params);
  const auto* exec_error = std::get_if<ag::event::Error>(&exec.event);
  ASSERT_TRUE(exec_error) << ag::debug_render_envelope(exec);
  EXPECT_EQ(got[1]["isError"], true);
  // An exec failure is a JSON object with `code` and `error`, while a failed forward below is
  // plain text of the form "message (code)".
  auto object = Json::parse(text(1));
  EXPECT_EQ(object["code"], exec_error->code);
  EXPECT_EQ(object["error"], exec_error->message);
  const auto net = served.direct("net.open", net_params);
  const auto* net_error = std::get_if<ag::event::Error>(&net.event);
  ASSERT_TRUE(net_error) << ag::debug_render_envelope(net);
  for (std::size_t i = 2; i < 7; ++i) {
    EXPECT_EQ(got[i]["isError"], true);
    EXPECT_EQ(text(i), net_error->message + " (" + net_error->code + ")");
  }
}
