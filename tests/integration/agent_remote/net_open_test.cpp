// net.open through the real bridge host and client: a saved host on a real sshd, a TCP echo
// server on loopback behind it, and every way a forward ends.
#include <regex>

#include <gtest/gtest.h>

#include "agent_bridge_fixture.hpp"
#include "otl/forward/tunnel.hpp"
#include "otl/session/registry.hpp"

namespace {

using namespace agent_test;
namespace support = otl::test::support;

// One sshd host, one bridge and one echo server serve the whole suite. The host saved as "fresh"
// must stay unconnected in every test, because some of them prove a refusal by its missing
// session.
class NetOpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new AgentHost();
    host_->save("db", "Database");
    host_->save("fresh", "Never Connected");
    bridge_ = new AgentBridge(*host_);
    echo_ = new support::TcpServer(support::TcpServer::echo());
  }
  static void TearDownTestSuite() {
    delete echo_;
    delete bridge_;
    delete host_;
  }
  void TearDown() override { bridge_->clear_policy(); }

  static std::string echo_dest() { return "127.0.0.1:" + std::to_string(echo_->port()); }

  // Opens a forward to the echo server and checks its answer; answers the result's data.
  static Json open(BridgeClient& client, const Json& params) {
    // Leaves the client in the state where its next line ends the forward. The check is an EXPECT
    // because a function that returns a value cannot use ASSERT.
    send(client, "net.open", params);
    auto answer = next_event(client);
    EXPECT_EQ(answer["event"], "result") << answer.dump();
    return answer["data"];
  }

  // Asks the session registry, under its lock, whether the host has a session. The state and the
  // id are passed as parameters and not captured, so the coroutine keeps its own copies after the
  // temporary lambda is gone.
  static bool registered(const std::string& id) {
    return host_->run([](std::shared_ptr<otl::app::AppState> s, std::string id) -> asio::awaitable<bool> {
      auto registry = co_await s->sessions.lock();
      co_return otl::session::session_registered(*registry, id);
    }(host_->state(), id));
  }

  static AgentHost* host_;
  static AgentBridge* bridge_;
  static support::TcpServer* echo_;
};

AgentHost* NetOpenTest::host_ = nullptr;
AgentBridge* NetOpenTest::bridge_ = nullptr;
support::TcpServer* NetOpenTest::echo_ = nullptr;

// What the audit says of a line, without its time stamp.
Json audit_view(Json line) {
  // The line was taken by value, so the caller's copy keeps its time stamp.
  line.erase("ts");
  return line;
}

TEST_F(NetOpenTest, ForwardCarriesDataUntilTheClientSpeaks) {
  const auto before = bridge_->audit_count();
  auto client = bridge_->connect();
  // The host is found by its label, in another letter case and with spaces around it; the answer
  // gives the saved id "db" and the trimmed destination.
  const Json data = open(client, Json{{"host", " database "}, {"dest", " " + echo_dest() + " "}});
  EXPECT_EQ(data["dest"], echo_dest());
  EXPECT_EQ(data["host"], "db");
  EXPECT_EQ(data["ttlSec"], 600);
  EXPECT_TRUE(std::regex_match(data["forwardId"].get<std::string>(), std::regex("tunnel-[0-9]+"))) << data.dump();
  const std::string endpoint = data["endpoint"];
  ASSERT_TRUE(endpoint.starts_with("127.0.0.1:")) << endpoint;
  const auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(10)));

  // Two connections in turn show that the forward outlives the first. Each closes its sending side
  // after the text, which tells the echo server the input is over and lets the read reach its end.
  for (int round = 0; round < 2; ++round) {
    int fd = support::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::send_all(fd, "through the forward\n"));
    ::shutdown(fd, SHUT_WR);
    std::string got;
    EXPECT_TRUE(support::read_to_end(fd, got));
    EXPECT_EQ(got, "through the forward\n");
    ::close(fd);
  }

  // Any line ends the forward; the second request is not served.
  send(client, "ping", Json::object());
  // The event has the id of the net.open request, not that of the ping, which gets no answer
  // before the connection ends.
  EXPECT_EQ(next_event(client), (Json{{"id", "otl-1"}, {"event", "closed"}, {"reason", "client-request"}}));
  EXPECT_EQ(next_event(client)["event"], "<end>");
  EXPECT_EQ(support::connect_loopback(port), -1) << "the tunnel's listener is gone";
  EXPECT_FALSE(host_->run(otl::forward::tunnel_exists(host_->state(), data["forwardId"])));

  auto lines = bridge_->audit_lines(before);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(audit_view(lines[0]), (Json{{"phase", "request"}, {"method", "net.open"}, {"id", "otl-1"}, {"host", "db"},
                                        {"decision", "allow"}, {"reason", "allowed"}, {"dest", echo_dest()},
                                        {"ttlSec", 600}}));
  EXPECT_EQ(audit_view(lines[1]), (Json{{"phase", "completion"}, {"method", "net.open"}, {"id", "otl-1"},
                                        {"host", "db"}, {"decision", "allow"}, {"reason", "client-request"},
                                        {"dest", echo_dest()}, {"ttlSec", 600}}));
}

TEST_F(NetOpenTest, EveryWayAForwardEnds) {
  struct Case {
    const char* reason;
    // Left empty, the request has no ttlSec and the default of 600 seconds is expected in the
    // audit.
    std::optional<std::uint64_t> ttl;
    std::function<void(BridgeClient&, const Json& data)> act;
  };
  // Each action triggers one ending. The ttl case does nothing and lets its single second run out.
  const Case cases[] = {
      {"ttl", 1, [](BridgeClient&, const Json&) {}},
      // The client stops sending at once and still reads the end.
      {"client-disconnected", std::nullopt, [](BridgeClient& c, const Json&) { ::shutdown(c.writer(), SHUT_WR); }},
      // Stopped elsewhere in the process: noticed at the next check, nothing left to stop.
      {"tunnel-closed", std::nullopt,
       [](BridgeClient&, const Json& data) {
         auto stopped = host_->run(otl::forward::stop_tunnel(host_->state(), data["forwardId"]));
         EXPECT_TRUE(stopped) << stopped.error();
       }},
  };
  for (const auto& c : cases) {
    const auto before = bridge_->audit_count();
    auto client = bridge_->connect();
    Json params{{"host", "db"}, {"dest", echo_dest()}};
    if (c.ttl) params["ttlSec"] = *c.ttl;
    const Json data = open(client, params);
    c.act(client, data);
    EXPECT_EQ(next_event(client), (Json{{"id", "otl-1"}, {"event", "closed"}, {"reason", c.reason}})) << c.reason;
    EXPECT_EQ(next_event(client)["event"], "<end>") << c.reason;
    // Whatever ended the forward, its tunnel must be gone by the time the client sees the
    // connection end.
    EXPECT_FALSE(host_->run(otl::forward::tunnel_exists(host_->state(), data["forwardId"]))) << c.reason;
    auto lines = bridge_->audit_lines(before);
    ASSERT_EQ(lines.size(), 2u) << c.reason;
    EXPECT_EQ(lines[1]["reason"], c.reason);
    EXPECT_EQ(lines[1]["ttlSec"], c.ttl.value_or(600));
  }
}

TEST_F(NetOpenTest, TimeToLiveFromTheRequestOrThePolicy) {
  struct Case {
    const char* name;
    Json policy;
    // Zero and empty are different requests: zero is sent and treated as if absent, while empty
    // leaves the field out.
    std::optional<std::uint64_t> requested;
    std::uint64_t effective;
  };
  // Without a request the policy's maximum replaces the default, so a limit of 30 gives 30 and not
  // 600. Asking for exactly 30 is still allowed.
  const Case cases[] = {
      {"zero is absent", Json::object(), 0, 600},
      {"beyond the timer's day, reported as asked", Json::object(), 200000, 200000},
      {"the policy's maximum when absent", Json{{"network", {{"maxTtlSec", 30}}}}, std::nullopt, 30},
      {"at the maximum", Json{{"network", {{"maxTtlSec", 30}}}}, 30, 30},
  };
  for (const auto& c : cases) {
    bridge_->write_policy(c.policy);
    auto client = bridge_->connect();
    Json params{{"host", "db"}, {"dest", echo_dest()}};
    if (c.requested) params["ttlSec"] = *c.requested;
    EXPECT_EQ(open(client, params)["ttlSec"], c.effective) << c.name;
    // Ends the forward now; otherwise the tunnel would stay up for its time to live, 200000
    // seconds in one case.
    send(client, "ping", Json::object());
    EXPECT_EQ(next_event(client)["reason"], "client-request") << c.name;
  }
}

TEST_F(NetOpenTest, PolicyRefusalsComeBeforeAnyConnection) {
  struct Case {
    const char* name;
    Json policy;
    Json params;
    std::string message_start;
    std::string reason;
  };
  // The limits are just missed: 31 seconds against a maximum of 30. The host rule is written in
  // lower case and still matches the label "Never Connected".
  const Case cases[] = {
      {"destination not listed", Json{{"network", {{"allowDestinations", {"127.0.0.1:1"}}}}},
       Json{{"host", "fresh"}, {"dest", echo_dest()}}, "", "destination_not_allowed"},
      {"longer than the maximum", Json{{"network", {{"maxTtlSec", 30}}}},
       Json{{"host", "fresh"}, {"dest", echo_dest()}, {"ttlSec", 31}}, "", "ttl_exceeds_max"},
      {"host denied", Json{{"hosts", {{"deny", {"never connected"}}}}}, Json{{"host", "fresh"}, {"dest", echo_dest()}},
       "", "host_denied"},
  };
  for (const auto& c : cases) {
    bridge_->write_policy(c.policy);
    const auto before = bridge_->audit_count();
    auto client = bridge_->connect();
    send(client, "net.open", c.params);
    auto answer = next_event(client);
    EXPECT_EQ(answer["event"], "error") << c.name;
    EXPECT_EQ(answer["code"], "policy_denied") << c.name << answer.dump();
    auto lines = bridge_->audit_lines(before);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0]["decision"], "deny");
    EXPECT_EQ(lines[0]["reason"], c.reason);
    EXPECT_EQ(lines[0]["host"], "fresh");
    EXPECT_EQ(lines[0]["dest"], echo_dest());
    // The audit has a time to live only when the request named one; a refused request is not given
    // the default.
    EXPECT_EQ(lines[0].contains("ttlSec"), c.params.contains("ttlSec")) << c.name;
    // No session for the host means the refusal came before any SSH connection was made.
    EXPECT_FALSE(registered("fresh")) << c.name;
    // The connection serves the next request.
    send(client, "ping", Json::object());
    EXPECT_EQ(next_event(client)["event"], "result") << c.name;
  }
}

TEST_F(NetOpenTest, DestinationAndHostTextsRefusedWithoutATrace) {
  struct Case {
    Json params;
    std::string code;
    std::string message;
  };
  // Ports 0 and 70000 are both refused, but only the second message repeats the destination.
  const Case cases[] = {
      {Json{{"host", "db"}, {"dest", "  "}}, "validation", "Destination must not be empty (expected host:port)"},
      {Json{{"host", "db"}, {"dest", "[::1:80"}}, "validation", "Destination is missing the closing ']': [::1:80"},
      {Json{{"host", "db"}, {"dest", "dbhost"}}, "validation", "Destination must be host:port: dbhost"},
      {Json{{"host", "db"}, {"dest", ":80"}}, "validation", "Destination host must not be empty"},
      {Json{{"host", "db"}, {"dest", "[::1]:0"}}, "validation", "Destination port must be 1-65535"},
      {Json{{"host", "db"}, {"dest", "dbhost:70000"}}, "validation", "Destination port must be 1-65535: dbhost:70000"},
      // The destination is checked before the host is looked up.
      {Json{{"host", "nowhere"}, {"dest", "dbhost:0"}}, "validation", "Destination port must be 1-65535"},
      {Json{{"host", "nowhere"}, {"dest", echo_dest()}}, "not_found",
       "Host not found: nowhere (use hosts.list to see the hosts this policy allows)"},
  };
  const auto before = bridge_->audit_count();
  auto client = bridge_->connect();
  // All cases share one client, so each refusal must leave the connection usable. The request ids
  // move on with every send, which is why the expected id comes from send itself.
  for (const auto& c : cases) {
    const std::string id = send(client, "net.open", c.params);
    EXPECT_EQ(next_event(client), (Json{{"id", id}, {"event", "error"}, {"code", c.code}, {"message", c.message}}))
        << c.params.dump();
  }
  // These refusals add nothing to the audit, unlike those made by the policy.
  EXPECT_EQ(bridge_->audit_count(), before);
  EXPECT_FALSE(registered("fresh"));
}

TEST_F(NetOpenTest, BracketedAddressIsAnsweredWithoutBrackets) {
  auto client = bridge_->connect();
  // Nothing is sent through this forward, so no server is needed at port 5432.
  EXPECT_EQ(open(client, Json{{"host", "db"}, {"dest", "[::1]:5432"}})["dest"], "::1:5432");
  send(client, "ping", Json::object());
  EXPECT_EQ(next_event(client)["reason"], "client-request");
}

TEST_F(NetOpenTest, AskModeShowsTheDestinationAndOpensOnceGranted) {
  bridge_->write_policy(Json{{"mode", "ask"}, {"network", {{"maxTtlSec", 45}}}});
  auto client = bridge_->connect();
  send(client, "net.open", Json{{"host", "db"}, {"dest", echo_dest()}});
  EXPECT_EQ(next_event(client)["event"], "notice");
  auto pending = bridge_->wait_for_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->method, "net.open");
  EXPECT_EQ(pending->host_id, "db");
  EXPECT_EQ(pending->dest, echo_dest());
  // No time was requested, so the approval already shows the policy's maximum of 45, the same
  // value the result reports once granted.
  EXPECT_EQ(pending->ttl_sec, 45u);
  bridge_->decide(pending->id, true);
  EXPECT_EQ(next_event(client)["data"]["ttlSec"], 45);
  send(client, "ping", Json::object());
  EXPECT_EQ(next_event(client)["reason"], "client-request");

  // Denied: answered, and the connection serves on.
  auto denied = bridge_->connect();
  // The policy still says ask, and the notice that follows shows that the earlier approval does
  // not cover a second request.
  send(denied, "net.open", Json{{"host", "db"}, {"dest", echo_dest()}});
  EXPECT_EQ(next_event(denied)["event"], "notice");
  pending = bridge_->wait_for_pending();
  ASSERT_TRUE(pending);
  bridge_->decide(pending->id, false);
  auto answer = next_event(denied);
  EXPECT_EQ(answer["code"], "policy_denied") << answer.dump();
  // After a refusal there is no forward to end, so the ping gets a normal result here, where after
  // the grant it closed the forward.
  send(denied, "ping", Json::object());
  EXPECT_EQ(next_event(denied)["event"], "result");
}

TEST_F(NetOpenTest, ConnectFailureIsAnsweredAndAudited) {
  AgentHost down;
  // The saved address answers no SSH: a port nobody listens on.
  down.save("down", "Down");
  {
    // The file is read and parsed in full before it is opened for writing, which empties it. The
    // edit comes before the bridge is built, and index 0 is the only host saved here.
    Json doc = Json::parse(file_text(down.data_dir() / "config.json"));
    doc["connections"][0]["port"] = support::free_port();
    std::ofstream(down.data_dir() / "config.json") << doc.dump(2);
  }
  AgentBridge bridge(down);
  auto client = bridge.connect();
  send(client, "net.open", Json{{"host", "down"}, {"dest", echo_dest()}});
  auto answer = next_event(client);
  ASSERT_EQ(answer["event"], "error") << answer.dump();
  auto lines = bridge.audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The policy allowed the request, so this line is written even though the connection then fails;
  // the second line records that failure.
  EXPECT_EQ(lines[0]["reason"], "allowed");
  EXPECT_EQ(lines[1]["phase"], "completion");
  // The audit gives as its reason the same code that the client received.
  EXPECT_EQ(lines[1]["reason"], answer["code"]);
  EXPECT_EQ(lines[1]["ttlSec"], 600);
  send(client, "ping", Json::object());
  EXPECT_EQ(next_event(client)["event"], "result");
}

}  // namespace
