/*
 * Checks the agent policy from its file to the decisions made with it. Loading turns the JSON text
 * into a policy with trimmed, lower-case entries, or gives the reason the file is unusable; a
 * missing file gives the defaults. The checks then compare hosts, commands, destinations,
 * lifetimes and method names with that policy and return either nothing or a refusal with message,
 * code and reason. The check tests fill the policy by hand, so their entries must already be in
 * the form the loader produces.
 */
#include "otl/agent_files/policy.hpp"

#include <gtest/gtest.h>

#include "otl/core/fs.hpp"
#include "otl/test/support.hpp"
#include "support.hpp"

namespace otl::agent {
namespace {

namespace fs = std::filesystem;
using otl::test::support::TempDir;
using test::write_text;

// Prefix for faults in the document's syntax, keys or types. Values that parse but break a rule,
// such as a zero timeout, are reported without it.
const std::string kInvalid =
    "it is not a valid policy document (unknown keys are refused, so a typo cannot be ignored): ";

// Writes to the path the loader itself derives from the directory. A second call with the same
// directory replaces the earlier file.
Result<AgentPolicy> load_text(const TempDir& tmp, const std::string& text) {
  write_text(agent_policy_path(tmp.path()), text);
  return load_agent_policy(tmp.path());
}

TEST(LoadAgentPolicy, AMissingFileIsTheDefaultPolicy) {
  TempDir tmp;
  auto p = load_agent_policy(tmp.path());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, AgentPolicy{});
  EXPECT_EQ(p->mode, PolicyMode::allow);
  EXPECT_EQ(p->approval_timeout_sec, 300u);
  EXPECT_TRUE(p->audit);
  EXPECT_FALSE(p->max_ttl_sec);
}

TEST(LoadAgentPolicy, ResolvesAFullFile) {
  TempDir tmp;
  // Leading byte order marks are dropped, even two of them, and the mode is read without regard to
  // case. Entries are trimmed and lower-cased. In the destinations, ` DB.Local : 05432 ` becomes
  // `db.local:5432` and `[::1]:22` loses its brackets. 86400 is the highest approval timeout
  // accepted.
  auto p = load_text(tmp,
                     "\xef\xbb\xbf\xef\xbb\xbf{\n"
                     "  \"mode\": \"ASK\",\n"
                     "  \"hosts\": {\"allow\": [\" Prod \", \"conn-1\"], \"deny\": [\"Staging\", \"staging\"]},\n"
                     "  \"commands\": {\"allowContains\": [\"Git \"], \"denyContains\": [\"RM -RF\"]},\n"
                     "  \"network\": {\"allowDestinations\": [\" DB.Local : 05432 \", \"[::1]:22\"], \"maxTtlSec\": 900},\n"
                     "  \"approvalTimeoutSec\": 86400,\n"
                     "  \"audit\": false\n"
                     "}\n");
  ASSERT_TRUE(p) << p.error();
  AgentPolicy expected;
  expected.mode = PolicyMode::ask;
  expected.hosts_allow = {"prod", "conn-1"};
  // Both spellings end up as the same text and both are kept: the loader does not remove
  // duplicates.
  expected.hosts_deny = {"staging", "staging"};
  expected.commands_allow_contains = {"git"};
  expected.commands_deny_contains = {"rm -rf"};
  expected.network_allow_destinations = {"db.local:5432", "::1:22"};
  expected.max_ttl_sec = 900;
  expected.approval_timeout_sec = 86400;
  expected.audit = false;
  EXPECT_EQ(*p, expected);

  // null stands for absent where the file allows it.
  auto nulls = load_text(tmp, R"({"mode":null,"hosts":null,"network":{"maxTtlSec":null},"approvalTimeoutSec":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, AgentPolicy{});
}

TEST(LoadAgentPolicy, RefusesUnusableFilesWithTheirMessages) {
  // For a bad key or value the column is that of the value's first character. In the `alow` case
  // the key takes columns 11 to 16 and the colon 17, so the error says 18. A byte order mark is
  // not counted, which is why a file holding only that reports column 0. A refused mode is quoted
  // trimmed and in lower case, but a refused destination is quoted as written. Null is not
  // accepted for a list, though it is for a whole section.
  const std::pair<std::string, std::string> cases[] = {
      {"", kInvalid + "EOF while parsing a value at line 1 column 0"},
      {" \n\t", kInvalid + "EOF while parsing a value at line 2 column 1"},
      {"\xef\xbb\xbf", kInvalid + "EOF while parsing a value at line 1 column 0"},
      {"{} {}", kInvalid + "trailing characters at line 1 column 3"},
      {R"("allow")", kInvalid + "invalid type: string, expected struct PolicyFile at line 1 column 1"},
      {R"({"mode":" Deny "})", "mode `deny` must be \"allow\", \"read-only\" or \"ask\""},
      {R"({"mode":"allow","modes":"ask"})",
       kInvalid + "unknown field `modes`, expected one of `mode`, `hosts`, `commands`, `network`, "
                  "`approvalTimeoutSec`, `audit` at line 1 column 25"},
      {R"({"hosts":{"alow":["prod"]}})", kInvalid + "unknown field `alow`, expected one of `allow`, `deny` at line 1 column 18"},
      {R"({"network":{"maxTTLSec":5}})",
       kInvalid + "unknown field `maxTTLSec`, expected one of `allowDestinations`, `maxTtlSec` at line 1 column 25"},
      {R"({"audit":true,"audit":false})", kInvalid + "duplicate field `audit` at line 1 column 23"},
      {R"({"audit":"yes"})", kInvalid + "invalid type: string, expected a boolean at line 1 column 10"},
      {R"({"hosts":["prod"]})", kInvalid + "invalid type: sequence, expected struct HostsFile at line 1 column 10"},
      {R"({"commands":"ls"})", kInvalid + "invalid type: string, expected struct CommandsFile at line 1 column 13"},
      {R"({"network":true})", kInvalid + "invalid type: boolean, expected struct NetworkFile at line 1 column 12"},
      {R"({"hosts":{"allow":null}})", kInvalid + "invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"approvalTimeoutSec":-5})", kInvalid + "invalid value: negative integer, expected u64 at line 1 column 23"},
      {R"({"approvalTimeoutSec":1.5})", kInvalid + "invalid type: floating point, expected u64 at line 1 column 23"},
      {R"({"network":{"maxTtlSec":0}})",
       "network.maxTtlSec must be greater than 0; remove the key (default 600s) instead of setting 0"},
      {R"({"approvalTimeoutSec":0})",
       "approvalTimeoutSec must be greater than 0; remove the key (default 300s) instead of setting 0"},
      {R"({"approvalTimeoutSec":86401})",
       "approvalTimeoutSec must not exceed 86400 (24 hours), got 86401; a longer wait would keep the request and its "
       "connection parked for the life of the process"},
      {R"({"hosts":{"allow":["prod"," "]}})", "hosts.allow must not contain an empty entry"},
      {R"({"hosts":{"deny":[""]}})", "hosts.deny must not contain an empty entry"},
      {R"({"commands":{"allowContains":["\t"]}})", "commands.allowContains must not contain an empty entry"},
      {R"({"commands":{"denyContains":["x",""]}})", "commands.denyContains must not contain an empty entry"},
      {R"({"network":{"allowDestinations":[" "]}})", "network.allowDestinations must not contain an empty entry"},
      {R"({"network":{"allowDestinations":["db.local"]}})", "network.allowDestinations entry `db.local` is not host:port"},
      {R"({"network":{"allowDestinations":[" db:0 "]}})", "network.allowDestinations entry ` db:0 ` is not host:port"},
      // The first failing step wins: the mode is checked before the lists.
      {R"({"mode":"x","hosts":{"allow":[""]}})", "mode `x` must be \"allow\", \"read-only\" or \"ask\""},
      {"{\"mode\":\"\xff\"}", "it cannot be read: stream did not contain valid UTF-8"},
  };
  TempDir tmp;
  // One directory serves all cases, since each write truncates the file left by the case before.
  for (const auto& [text, message] : cases) {
    auto p = load_text(tmp, text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error(), message) << text;
  }
}

TEST(LoadAgentPolicy, AFileThatCannotBeReadIsUnusable) {
  TempDir tmp;
  // A directory at the policy path exists but cannot be read as a file. It must give an error and
  // not count as missing, because a missing file means the default policy, which allows.
  fs::create_directories(agent_policy_path(tmp.path()));
  auto p = load_agent_policy(tmp.path());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "it cannot be read: " + errno_text(EISDIR));
  EXPECT_EQ(policy_unusable_message(agent_policy_path(tmp.path()), p.error()),
            "The agent policy " + (tmp / "agent-policy.json").string() + " cannot be used: it cannot be read: " +
                errno_text(EISDIR) + ". Every agent bridge request is refused until the file is fixed or removed");
}

TEST(ParseDestinationPattern, NormalFormOrNothing) {
  // Ports run from 1 to 65535, and leading zeros or a plus sign disappear in the normal form. The
  // normal form of a bracketed address cannot be parsed again: `[::1]:22` gives `::1:22`, which is
  // itself refused. Stored patterns must therefore be compared as they are and not passed through
  // here a second time.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"LOCALHOST:05432", "localhost:5432"},
      {"  DB.Local : 05432  ", "db.local:5432"},
      {"[::1]:22", "::1:22"},
      {"[ ::1 ]: 22", "::1:22"},
      {"host:+80", "host:80"},
      {"host:65535", "host:65535"},
      {"host:65536", std::nullopt},
      {"host:0", std::nullopt},
      {"host:+", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:", std::nullopt},
      {"host:8o", std::nullopt},
      {"host", std::nullopt},
      {":22", std::nullopt},
      {"::1:22", std::nullopt},  // without brackets the host ends at the first colon
      {"[::1]22", std::nullopt},
      {"[::1:22", std::nullopt},
      {"[]:22", std::nullopt},
      {"a:1:2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_destination_pattern(text), expected) << text;
}

TEST(PolicyChecks, HostCommandNetworkAndReadOnlyRules) {
  AgentPolicy p;
  p.hosts_allow = {"prod", "conn-2"};
  p.hosts_deny = {"conn-9"};
  p.commands_deny_contains = {"rm -rf"};
  p.commands_allow_contains = {"git"};  // "git " as written, trimmed by the load
  p.network_allow_destinations = {"localhost:5432", "::1:22"};

  // An allow entry may match the saved name or the id. Here `prod` matches by name, and below
  // `conn-2` matches by id although the name `other` is not listed. Case and outer spaces do not
  // count.
  EXPECT_EQ(check_host_policy(p, "conn-1", "prod"), std::nullopt);
  EXPECT_EQ(check_host_policy(p, "conn-1", " PROD "), std::nullopt);
  EXPECT_EQ(check_host_policy(p, "CONN-2", "other"), std::nullopt);
  EXPECT_EQ(check_host_policy(p, " conn-3 ", " staging "),
            (PolicyRefusal{"Host `conn-3` (staging) is not in agent-policy.json hosts.allow", "policy_denied",
                           "host_not_allowed"}));
  // Both the id `conn-9` and the name `prod` are now allowed, so only the deny entry can explain
  // the refusal that follows.
  p.hosts_allow.push_back("conn-9");  // deny by id wins over allow
  EXPECT_EQ(check_host_policy(p, "conn-9", "prod"),
            (PolicyRefusal{"Host `conn-9` (prod) is denied by agent-policy.json hosts.deny", "policy_denied",
                           "host_denied"}));
  AgentPolicy open;
  // An empty allow list sets no restriction; it does not shut every host out.
  EXPECT_EQ(check_host_policy(open, "conn-1", "anything"), std::nullopt);

  // This command also lacks `git`, so it would fail the allow list too. The reason
  // `command_denied` shows that the deny list is consulted first. The message quotes the policy's
  // entry, not the command.
  EXPECT_EQ(check_command_rules(p, "sudo RM -RF ./x"),
            (PolicyRefusal{"Command is refused: it contains `rm -rf`, which agent-policy.json commands.denyContains blocks",
                           "policy_denied", "command_denied"}));
  EXPECT_EQ(check_command_rules(p, "ls"),
            (PolicyRefusal{"Command is refused: agent-policy.json commands.allowContains is set and none of its entries "
                           "match",
                           "policy_denied", "command_not_allowed"}));
  EXPECT_EQ(check_command_rules(p, "GIT status"), std::nullopt);
  EXPECT_EQ(check_command_rules(open, "rm -rf /"), std::nullopt);

  auto net = check_network_policy(p, "localhost:5432", std::nullopt);
  EXPECT_EQ(net.refusal, std::nullopt);
  EXPECT_EQ(net.ttl_sec, 600u);
  // The requested destination goes through the same normal form as the entries, so the bracketed
  // text matches `::1:22`.
  EXPECT_EQ(check_network_policy(p, "[::1]:22", 30).ttl_sec, 30u);
  // Destinations are compared as text and names are not resolved, so `localhost` in the list does
  // not cover 127.0.0.1.
  EXPECT_EQ(check_network_policy(p, "127.0.0.1:5432", std::nullopt).refusal,
            (PolicyRefusal{"Destination 127.0.0.1:5432 is not in agent-policy.json network.allowDestinations",
                           "policy_denied", "destination_not_allowed"}));
  EXPECT_EQ(check_network_policy(p, "localhost", std::nullopt).refusal,
            (PolicyRefusal{"Destination `localhost` cannot be matched against agent-policy.json "
                           "network.allowDestinations (expected host:port)",
                           "policy_denied", "destination_not_allowed"}));

  AgentPolicy ttl;
  ttl.max_ttl_sec = 600;
  // A lifetime above the maximum is refused, so the caller is never handed a shorter one than it
  // asked for without being told.
  EXPECT_EQ(check_network_policy(ttl, "any:1", 900).refusal,
            (PolicyRefusal{"TTL 900s exceeds agent-policy.json network.maxTtlSec (600s); it is refused, not shortened",
                           "policy_denied", "ttl_exceeds_max"}));
  EXPECT_EQ(check_network_policy(ttl, "any:1", 600).ttl_sec, 600u);
  EXPECT_EQ(check_network_policy(ttl, "any:1", 120).ttl_sec, 120u);
  // An absent or zero lifetime takes the default of 600 seconds. If the policy's maximum is lower,
  // the default shrinks to it: with a maximum of 60, a request of 0 gives 60. Only a lifetime the
  // caller named can be refused as too long.
  EXPECT_EQ(check_network_policy(ttl, "any:1", std::nullopt).ttl_sec, 600u);
  EXPECT_EQ(check_network_policy(ttl, "any:1", 0).ttl_sec, 600u);
  ttl.max_ttl_sec = 60;
  EXPECT_EQ(check_network_policy(ttl, "any:1", 0).ttl_sec, 60u);
  // With no destination list the text is not parsed at all, so even one without a port passes this
  // check.
  EXPECT_EQ(check_network_policy(open, "not even a destination", std::nullopt).ttl_sec, 600u);
  EXPECT_EQ(check_network_policy(open, "any:1", 7200).ttl_sec, 7200u);

  AgentPolicy read_only;
  read_only.mode = PolicyMode::read_only;
  for (const char* m : {"ssh.exec", "net.open", "task.run", "agent.run", "task.retry", "task.cancel"}) {
    EXPECT_TRUE(is_write_method(m)) << m;
    auto refusal = check_read_only(read_only, m);
    ASSERT_TRUE(refusal) << m;
    EXPECT_EQ(refusal->message, std::string(m) +
                                    " is refused: agent-policy.json sets mode to \"read-only\", so only hosts.list, "
                                    "task.status, task.logs and ping are available. Edit the policy file to allow "
                                    "write operations");
    EXPECT_EQ(refusal->reason, "read_only");
    EXPECT_EQ(check_read_only(open, m), std::nullopt);
  }
  // Method names are compared exactly, so a different case or a trailing space makes a name that
  // is not a write method.
  for (const char* m : {"ping", "hosts.list", "task.status", "task.logs", "Task.Cancel", "ssh.exec "}) {
    EXPECT_FALSE(is_write_method(m)) << m;
    EXPECT_EQ(check_read_only(read_only, m), std::nullopt) << m;
  }

  // The optional can be dereferenced without a test because `conn-9` is still in the deny list
  // filled above. The reworded refusal keeps the code and reason but drops the host's id and name,
  // so a task's caller does not learn which host it belongs to.
  auto host_refusal = *check_host_policy(p, "conn-9", "x");
  EXPECT_EQ(task_host_refusal(host_refusal),
            (PolicyRefusal{"This task belongs to a host that agent-policy.json refuses (host_denied). Use hosts.list to "
                           "see the hosts this policy allows",
                           "policy_denied", "host_denied"}));
}

}  // namespace
}  // namespace otl::agent
