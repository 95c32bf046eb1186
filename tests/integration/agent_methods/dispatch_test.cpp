// The dispatcher behind a real bridge host: the method table, the parameter errors, the policy
// gates, saved hosts and hosts.list.
#include <gtest/gtest.h>

#include "methods_fixture.hpp"

namespace otl::agent::testing {
namespace {

// Sends requests through a live bridge host and compares the answer envelopes and the audit lines
// they leave behind. A test fills or skips the saved connections, starts the host with serve(),
// then talks over one shared client or over a fresh connection per call(). serve() picks up the
// store slot when it runs, so connections must be saved before it wherever a host method needs a
// store. Policy files and later saves are written while the host runs and count from the next
// request. The text below follows the method's name in a read-only refusal.
const std::string kReadOnlyText =
    " is refused: agent-policy.json sets mode to \"read-only\", so only hosts.list, task.status, task.logs and ping are "
    "available. Edit the policy file to allow write operations";

class Dispatch : public BridgeMethodsTest {};

// The cases share one connection, so they also show that a refused request leaves it usable for
// the next one.
TEST_F(Dispatch, TableAndParameterErrorsOnOneConnection) {
  save_connections(Json::array());
  serve();
  auto client = open();
  struct Case {
    const char* method;
    Json params;
    std::string code;
    // With a code set, an empty message means that the text is not compared, as in the task.run
    // row with timeoutSec -5.
    std::string message;  // empty: ping's result
  };
  // Method names must match exactly: a capital letter or a blank at either end makes them unknown.
  // Parameters may come as a record or as an array by position, and an array must have the full
  // length, so one or four elements fail for the three of ExecParams. Ping takes any parameters,
  // even a bare string.
  const Case cases[] = {
      {"ping", Json{{"any", "thing"}}, "", ""},
      {"ping", Json("not a record"), "", ""},
      {"Ping", nullptr, "invalid_method", "Unknown method: Ping"},
      {" ping", nullptr, "invalid_method", "Unknown method:  ping"},
      {"hosts.list ", nullptr, "invalid_method", "Unknown method: hosts.list "},
      {"task.status", nullptr, "validation",
       "Invalid parameters for task.status: invalid type: null, expected struct TaskIdParams"},
      {"ssh.exec", Json::array({"web"}), "validation",
       "Invalid parameters for ssh.exec: invalid length 1, expected struct ExecParams with 3 elements"},
      {"ssh.exec", Json::array({"a", "b", 1, 2}), "validation",
       "Invalid parameters for ssh.exec: invalid length 4, expected struct ExecParams with 3 elements"},
      {"task.logs", Json{{"id", "t"}, {"follow", nullptr}}, "validation",
       "Invalid parameters for task.logs: invalid type: null, expected a boolean for field `follow`"},
      {"net.open", Json{{"host", "h"}}, "validation", "Invalid parameters for net.open: missing field `dest`"},
      {"agent.run", Json::array({"h"}), "validation",
       "Invalid parameters for agent.run: invalid length 1, expected struct AgentRunParams with 9 elements"},
      {"task.run", Json{{"host", "h"}, {"command", "c"}, {"timeoutSec", -5}}, "validation", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    auto a = request(client, c.method, c.params);
    // Exactly one envelope means that the final answer came with no output or notice before it.
    ASSERT_EQ(a.events.size(), 1u);
    if (c.code.empty()) {
      // The extra parentheses keep the preprocessor from splitting the macro's argument at the
      // comma inside the braces.
      EXPECT_EQ(a.result(), (Json{{"ok", true}}));
      continue;
    }
    EXPECT_EQ(a.error_code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(a.error_message(), c.message);
    }
  }
  // Nothing above reached a host, so nothing was audited.
  EXPECT_TRUE(audit().empty());
}

TEST_F(Dispatch, UnusablePolicyRefusesEverythingAndIsAlwaysAudited) {
  save_connections(Json::array());
  // A later test uses audit false by itself and gets normal answers, so here the colour member is
  // what makes the file unusable. The audit setting beside it is then not honoured either.
  write_policy(R"({"audit": false, "colour": "red"})");
  serve();
  // The unknown method gets policy_error and not invalid_method, so the policy is loaded before
  // the name is looked up. Ping has no exemption.
  for (const char* method : {"ping", "hosts.list", "nothing.such"}) {
    auto a = call(method);
    EXPECT_EQ(a.error_code(), "policy_error") << method;
    // Searching backwards from position 0 can match there and nowhere else, which makes this a
    // prefix test. The detail between this prefix and the closing sentence is left open.
    EXPECT_EQ(a.error_message().rfind("The agent policy " + (data() / "agent-policy.json").string() + " cannot be used: ", 0),
              0u)
        << a.error_message();
    EXPECT_NE(a.error_message().find(". Every agent bridge request is refused until the file is fixed or removed"),
              std::string::npos);
  }
  const auto lines = audit();
  // One line per call, ping included, although a ping under a usable policy leaves none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "ping");
  EXPECT_EQ(lines[0]["decision"], "deny");
  EXPECT_EQ(lines[0]["reason"], "policy_error");

  // The file is read for every request: removing it lets the next one through.
  fs::remove(data() / "agent-policy.json");
  EXPECT_EQ(call("ping").result(), (Json{{"ok", true}}));
}

TEST_F(Dispatch, ReadOnlyRefusesWriteMethodsBeforeTheirParameters) {
  save_connections(Json::array());
  write_policy(R"({"mode": "read-only"})");
  serve();
  auto client = open();
  struct Case {
    const char* method;
    Json params;
    Json host;  // the audit line's host, or null
    Json task;  // the audit line's task, or null
  };
  // The parameters are wrong or incomplete on purpose: null for ssh.exec or a number as command
  // would give validation errors if they were checked first. The audit line still takes what it
  // can from a record: "  web  " is logged as web, and a blank host is left out. An array gives no
  // host, even with one in its first place.
  const Case refused[] = {
      {"ssh.exec", nullptr, nullptr, nullptr},
      {"task.run", Json{{"host", "  web  "}, {"command", 1}}, "web", nullptr},
      {"net.open", Json{{"host", "   "}}, nullptr, nullptr},
      {"agent.run", Json::array({"web"}), nullptr, nullptr},
      {"task.cancel", Json{{"id", " t-1 "}}, nullptr, "t-1"},
      {"task.retry", Json{{"id", "t-2"}, {"host", "h"}}, "h", "t-2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method);
    auto a = request(client, c.method, c.params);
    EXPECT_EQ(a.error_code(), "policy_denied");
    EXPECT_EQ(a.error_message(), std::string(c.method) + kReadOnlyText);
  }
  EXPECT_EQ(request(client, "ping").result(), (Json{{"ok", true}}));
  EXPECT_EQ(request(client, "hosts.list").result(), (Json{{"hosts", Json::array()}}));
  // No task t exists, so an error is expected here; what counts is that it does not come from the
  // policy.
  EXPECT_NE(request(client, "task.status", Json{{"id", "t"}}).error_code(), "policy_denied");
  EXPECT_NE(request(client, "task.logs", Json{{"id", "t"}}).error_code(), "policy_denied");

  const auto lines = audit();
  // Six refusals and one listing make seven lines. The ping and the two reads of an unknown task
  // add nothing.
  ASSERT_EQ(lines.size(), std::size(refused) + 1);  // the refusals, then hosts.list
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].method);
    EXPECT_EQ(lines[i]["method"], refused[i].method);
    EXPECT_EQ(lines[i]["phase"], "request");
    EXPECT_EQ(lines[i]["decision"], "deny");
    EXPECT_EQ(lines[i]["reason"], "read_only");
    // value() gives the null default when the key is absent, so a null in the table means that the
    // line has no such member.
    EXPECT_EQ(lines[i].value("host", Json()), refused[i].host);
    EXPECT_EQ(lines[i].value("task", Json()), refused[i].task);
  }
  EXPECT_EQ(lines.back()["method"], "hosts.list");
}

TEST_F(Dispatch, HostsListShowsNoSecretAndFollowsThePolicy) {
  // Carries a password in clear and two jump hosts, to show that the listing replaces them with a
  // flag and a count.
  Json a = {{"id", "c-1"},
            {"name", "Web"},
            {"host", "web.example"},
            {"port", 2222},
            {"username", "ann"},
            {"authType", "password"},
            {"password", "hunter2"},
            {"hasPassword", true},
            {"hostKeyPolicy", "strict"},
            {"jump", Json::array({Json{{"host", "j1"}, {"port", 22}, {"username", "u"}, {"authType", "agent"}},
                                  Json{{"host", "j2"}, {"port", 22}, {"username", "u"}, {"authType", "agent"}}})}};
  // The path of a private key must stay out of the listing just like a password.
  Json b = {{"id", "c-2"},
            {"name", "db"},
            {"host", "10.0.0.2"},
            {"port", 22},
            {"username", "root"},
            {"authType", "key"},
            {"privateKeyPath", "/keys/id"}};
  save_connections(Json::array({a, b}));
  serve();

  auto all = call("hosts.list", Json("ignored"));
  ASSERT_EQ(all.events.size(), 1u);
  const Json hosts = all.result()["hosts"];
  ASSERT_EQ(hosts.size(), 2u);
  // Comparing the whole object makes an unexpected extra member fail too, so a newly exposed field
  // cannot slip through.
  EXPECT_EQ(hosts[0], (Json{{"authType", "password"},
                            {"hasPassphrase", false},
                            {"hasPassword", true},
                            {"hasPrivateKey", false},
                            {"host", "web.example"},
                            {"hostKeyPolicy", "strict"},
                            {"id", "c-1"},
                            {"jumpHops", 2},
                            {"name", "Web"},
                            {"port", 2222},
                            {"username", "ann"}}));
  EXPECT_EQ(hosts[1]["id"], "c-2");
  // The members go out in byte order of their keys.
  auto client = open();
  // The line is read raw because a parsed envelope no longer shows the order in which the members
  // were sent.
  ASSERT_TRUE(write_bridge_request(client, "hosts.list", nullptr));
  bool eof = false;
  auto line = client.read_line(eof);
  ASSERT_TRUE(line) << line.error();
  EXPECT_NE(line->find(R"({"authType":"password","hasPassphrase":false,"hasPassword":true,"hasPrivateKey":false,)"
                       R"("host":"web.example","hostKeyPolicy":"strict","id":"c-1","jumpHops":2,"name":"Web",)"
                       R"("port":2222,"username":"ann"})"),
            std::string::npos)
      << *line;
  EXPECT_EQ(line->find("hunter2"), std::string::npos);
  EXPECT_EQ(line->find("/keys/id"), std::string::npos);

  // Saved by the other process meanwhile: seen at once.
  save_connections(Json::array({b}));
  // The store slot is already filled, so the save only rewrites config.json. Getting one host
  // instead of two shows that the running host goes back to the file.
  EXPECT_EQ(call("hosts.list").result()["hosts"].size(), 1u);
  save_connections(Json::array({a, b}));

  // WEB matches the saved name Web, so the rule ignores case. Only the second host remains.
  write_policy(R"({"hosts": {"deny": ["WEB"]}})");
  EXPECT_EQ(call("hosts.list").result()["hosts"], Json::array({hosts[1]}));
  // An allow list that matches no host gives an empty listing, not an error.
  write_policy(R"({"hosts": {"allow": ["nobody"]}})");
  EXPECT_EQ(call("hosts.list").result(), (Json{{"hosts", Json::array()}}));
  // This replaces the whole policy file, so the earlier host rules are gone and both hosts are
  // back.
  write_policy(R"({"audit": false})");
  EXPECT_EQ(call("hosts.list").result()["hosts"].size(), 2u);

  const auto lines = audit();
  ASSERT_EQ(lines.size(), 5u);  // every listing but the last, which asked for no audit
  for (const auto& l : lines) {
    EXPECT_EQ(l["method"], "hosts.list");
    EXPECT_EQ(l["decision"], "allow");
    EXPECT_EQ(l["reason"], "listed");
    // A listing concerns no single host, so its line names none.
    EXPECT_FALSE(l.contains("host"));
  }
}

TEST_F(Dispatch, WithoutAStoreHostMethodsAreNotReady) {
  // With no save_connections() before it, serve() hands the host a null store.
  serve();  // the state's configuration slot is empty
  auto a = call("hosts.list");
  EXPECT_EQ(a.error_code(), "not_ready");
  EXPECT_EQ(a.error_message(), "Configuration store is not initialized");
  EXPECT_TRUE(audit().empty());
}

}  // namespace
}  // namespace otl::agent::testing
