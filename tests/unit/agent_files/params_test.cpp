/*
 * Checks how request parameters become typed records, how error texts become codes, and how a
 * requested time limit becomes a duration. Each record is decoded from an object by key or from an
 * array by position, and a refusal is compared word for word because the text names the faulty
 * field or the expected record. Error texts are sorted by the words they contain, unless they
 * already begin with a code. The tests share no state and can run in any order.
 */
#include "otl/agent_files/params.hpp"

#include <gtest/gtest.h>

namespace otl::agent {
namespace {

using json::Json;

// Gives the refusal text of a decode. A decode that succeeds yields a marker instead, so a wrongly
// accepted input shows up as a text mismatch.
template <class T>
std::string refusal(const Json& params) {
  auto r = decode_params<T>(params);
  return r ? std::string("<decoded>") : r.error();
}

TEST(BridgeParams, DecodesObjectsAndArraysAsSent) {
  // Texts stay untrimmed; extra members are skipped; null optionals are absent.
  EXPECT_EQ(decode_params<ExecParams>(Json{{"host", " web "}, {"command", " ls "}, {"extra", {1, 2}}}).value(),
            (ExecParams{" web ", " ls ", std::nullopt}));
  EXPECT_EQ(decode_params<ExecParams>(Json{{"host", "a"}, {"command", "b"}, {"timeoutSec", nullptr}}).value(),
            (ExecParams{"a", "b", std::nullopt}));
  // An array fills the fields by position. Two elements are enough for this three-field record
  // because the last one is optional.
  EXPECT_EQ(decode_params<ExecParams>(Json::array({"a", "b"})).value(), (ExecParams{"a", "b", std::nullopt}));
  // This is 2^64 - 1, the largest unsigned 64-bit value. It must arrive exactly, so the decoder
  // may not pass it through a signed integer or a double.
  EXPECT_EQ(decode_params<ExecParams>(Json::array({"a", "b", 18446744073709551615ull})).value(),
            (ExecParams{"a", "b", 18446744073709551615ull}));
  EXPECT_EQ(decode_params<TaskRunParams>(Json{{"host", "h"}, {"command", "c"}, {"cwd", "/tmp"}, {"shell", "cmd"}})
                .value(),
            (TaskRunParams{"h", "c", "/tmp", "cmd", std::nullopt}));
  // The null holds the fourth place open. Without it every later value would move one field to the
  // left.
  EXPECT_EQ(decode_params<AgentRunParams>(Json::array({"h", "codex", "p", nullptr, "m", "s", "x", "posix", 9})).value(),
            (AgentRunParams{"h", "codex", "p", std::nullopt, "m", "s", "x", "posix", 9}));
  EXPECT_EQ(decode_params<NetOpenParams>(Json{{"host", "h"}, {"dest", "db:5432"}, {"ttlSec", 60}}).value(),
            (NetOpenParams{"h", "db:5432", 60}));
  EXPECT_EQ(decode_params<TaskIdParams>(Json::array({"t-1"})).value(), TaskIdParams{"t-1"});
  // A missing `follow` reads as false, whereas an explicit null is refused further down.
  EXPECT_EQ(decode_params<TaskLogsParams>(Json{{"id", "t-1"}}).value(), (TaskLogsParams{"t-1", false}));
  EXPECT_EQ(decode_params<TaskLogsParams>(Json{{"id", "t-1"}, {"follow", true}}).value(), (TaskLogsParams{"t-1", true}));
}

TEST(BridgeParams, RefusalsNameTheFieldOrTheRecord) {
  EXPECT_EQ(refusal<TaskIdParams>(nullptr), "invalid type: null, expected struct TaskIdParams");
  EXPECT_EQ(refusal<ExecParams>("ls"), "invalid type: string, expected struct ExecParams");
  // The message gives the full field count, optional ones included: one element is refused as
  // short of 3, although two would decode.
  EXPECT_EQ(refusal<ExecParams>(Json::array({"a"})), "invalid length 1, expected struct ExecParams with 3 elements");
  EXPECT_EQ(refusal<ExecParams>(Json::array({"a", "b", 1, 2})),
            "invalid length 4, expected struct ExecParams with 3 elements");
  EXPECT_EQ(refusal<TaskIdParams>(Json::array()), "invalid length 0, expected struct TaskIdParams with 1 element");
  EXPECT_EQ(refusal<TaskLogsParams>(Json::array({"a", true, 1})),
            "invalid length 3, expected struct TaskLogsParams with 2 elements");
  EXPECT_EQ(refusal<AgentRunParams>(Json::array({"h", "a"})),
            "invalid length 2, expected struct AgentRunParams with 9 elements");
  EXPECT_EQ(refusal<NetOpenParams>(Json{{"host", "h"}}), "missing field `dest`");
  // Keys match by exact case. `Host` is skipped like any other extra member, which leaves `host`
  // missing.
  EXPECT_EQ(refusal<ExecParams>(Json{{"Host", "h"}, {"command", "c"}}), "missing field `host`");

  // A wrong type inside the record is named by its field.
  struct Case {
    Json params;
    std::string_view field;
  };
  // Numbers are not coerced: -5 and 1.5 are both refused for an unsigned field. The array case
  // shows that a value given by position is still reported under its field's name.
  const Case typed[] = {
      {Json{{"host", "h"}, {"command", "c"}, {"timeoutSec", -5}}, "timeoutSec"},
      {Json{{"host", "h"}, {"command", "c"}, {"timeoutSec", 1.5}}, "timeoutSec"},
      {Json{{"host", 7}, {"command", "c"}}, "host"},
      {Json::array({"h", "c", "ten"}), "timeoutSec"},
  };
  for (const auto& c : typed) {
    const auto text = refusal<ExecParams>(c.params);
    EXPECT_NE(text.find("for field `" + std::string(c.field) + "`"), std::string::npos) << text;
  }
  for (const Json& follow : {Json("yes"), Json(nullptr), Json(1)}) {
    const auto text = refusal<TaskLogsParams>(Json{{"id", "t"}, {"follow", follow}});
    EXPECT_NE(text.find("expected a boolean for field `follow`"), std::string::npos) << text;
  }
  EXPECT_EQ(invalid_params_message("task.status", "x"), "Invalid parameters for task.status: x");
}

TEST(BridgeErrors, ClassifiedByTheFirstMatchingWords) {
  // Matching ignores case, as the upper-case AUTHENTICATION entry shows. Where several phrases
  // occur in one text the order of the checks decides, so reordering them can change the code a
  // client gets. A text that matches nothing, the empty one included, is `internal`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Configuration store is not initialized", "not_ready"},
      {"Host not found: web (use hosts.list to see the hosts this policy allows)", "not_found"},
      {"Host name is ambiguous: web matches several saved hosts (use hosts.list to see the hosts this policy allows)",
       "validation"},
      {"shell must be posix, cmd or powershell", "validation"},
      {"cwd may only hold printable characters", "validation"},
      {"Command must not be empty", "validation"},
      // "must be" comes after "not found".
      {"the key must be there: file not found", "not_found"},
      {"Invalid parameters for ssh.exec: missing field `host`", "validation"},
      {"SSH AUTHENTICATION failed", "authentication"},
      {"The server's host key changed", "authentication"},
      {"SSH connection timed out after 20 seconds", "ETIMEDOUT"},
      {"read timeout", "ETIMEDOUT"},
      {"Remote command execution was rejected by the server", "internal"},
      {"", "internal"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(classify_bridge_error(text), code) << text;

  // A text coded by the program loses its code before the client reads it.
  EXPECT_EQ(bridge_error_of("not_found: SSH connection not found"),
            (event::Error{"not_found", "SSH connection not found"}));
  EXPECT_EQ(bridge_error_of("ETIMEDOUT: command timed out after 5 ms"),
            (event::Error{"ETIMEDOUT", "command timed out after 5 ms"}));
  // `Host` before the colon is not a code, so the text stays whole and is classified by its words.
  EXPECT_EQ(bridge_error_of("Host: x not found"), (event::Error{"not_found", "Host: x not found"}));
}

TEST(BridgeTimeLimit, DefaultCapAndNoLimit) {
  using std::chrono::seconds;
  // An absent limit gives 300 seconds, and larger requests are capped at 86400, so 100000 becomes
  // 86400. Zero asks for no limit and becomes 31,536,000 seconds, which is 365 days. That lies
  // beyond the cap, so zero has to be handled apart from it.
  EXPECT_EQ(bridge_time_limit(std::nullopt), seconds(300));
  EXPECT_EQ(bridge_time_limit(1), seconds(1));
  EXPECT_EQ(bridge_time_limit(86400), seconds(86400));
  EXPECT_EQ(bridge_time_limit(100000), seconds(86400));
  EXPECT_EQ(bridge_time_limit(0), seconds(31'536'000));
}

}  // namespace
}  // namespace otl::agent
