/*
 * Fixes the line format between the bridge and its clients: one JSON object per line, requests
 * coming in and event envelopes going out. The request table and the decoding table pair a line
 * with either the value it reads as or the exact refusal, down to the column. Envelopes are also
 * encoded, compared byte for byte and decoded again. The queue tests cover the step after
 * encoding, where text that is not UTF-8 is repaired so that the line still goes out.
 */
#include "otl/agent_files/wire.hpp"

#include <gtest/gtest.h>

#include "otl/core/text.hpp"
#include "support.hpp"

namespace otl::agent {
namespace {

using json::Json;
using test::plain_record;

// Keeps the lines as raw text, since the tests below look at the bytes before they decode them.
struct VectorQueue final : EventQueue {
  std::vector<std::string> lines;
  void push_line(std::string line) override { lines.push_back(std::move(line)); }
};

// Uses EXPECT because an ASSERT cannot leave a function that returns a value. After a failure the
// empty string makes the caller's comparison fail as well.
std::string encoded(const Envelope& e) {
  auto line = encode_bridge_event(e);
  EXPECT_TRUE(line) << line.error();
  return line ? *line : std::string();
}

TEST(BridgeRequest, ReadsOneLineAndRefusesWithPositions) {
  // Exactly one side of a row counts: with a request the line must parse to it, without one the
  // error text must match.
  struct Case {
    std::string line;
    std::optional<Request> request;
    std::string error;
  };
  // Only method is required. A missing id or token reads as an empty string and missing params as
  // null, but an id given as null is refused. Repeated keys are treated differently by level: a
  // second token at the top is an error, while inside params the last value wins.
  const Case cases[] = {
      {R"({"method":"ping","token":"t"})", Request{"", "ping", nullptr, "t"}, ""},
      {R"({"id":"otl-1","method":"hosts.list","params":{},"token":"t","extra":[1]})",
       Request{"otl-1", "hosts.list", Json::object(), "t"}, ""},
      // The connection drops one "\r"; one left over is white space after the object anyway.
      {"{\"id\":\"a\",\"method\":\"ping\",\"token\":\"t\"}\r", Request{"a", "ping", nullptr, "t"}, ""},
      // Inside params a repeated key reaches the method once, with its last value.
      {R"({"method":"ssh.exec","params":{"host":"a","command":"ls","command":"id"}})",
       Request{"", "ssh.exec", Json{{"host", "a"}, {"command", "id"}}, ""}, ""},
      {R"({"method":"ping","token":"a","token":"b"})", std::nullopt, "duplicate field `token` at line 1 column 38"},
      {R"({"id":"1","token":"t"})", std::nullopt, "missing field `method` at line 1 column 22"},
      {R"({"method":7})", std::nullopt, "invalid type: integer, expected a string at line 1 column 11"},
      {R"({"method":"ping","id":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 23"},
      {R"({"method":"ping"} {})", std::nullopt, "trailing characters at line 1 column 18"},
      {R"(["1","ping",null,"t"])", std::nullopt, "invalid type: sequence, expected struct Request at line 1 column 1"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_request(c.line);
    if (c.request) {
      ASSERT_TRUE(r) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.request) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), c.error) << c.line;
    }
  }
}

TEST(BridgeEnvelope, LinesAreWrittenByteForByte) {
  // The keys are put in out of order on purpose. They are written sorted by byte value at each
  // level: "Z", "a", "b" and then the accented key, whose first byte is above ASCII. This keeps
  // the line the same whatever the order of insertion.
  Json data = Json::object();
  data["b"] = 1;
  data["Z"] = Json::array({Json{{"y", true}, {"x", nullptr}}});
  data["\xc3\xa9"] = "\xc3\xa9t\xc3\xa9";
  data["a"] = Json{{"d", "tab\there"}, {"c", -3}};
  // An exit writes its code and signal even when they are null, so a client finds the same members
  // in each exit event. Output is carried as base64: "hi" becomes "aGk=", and empty output is
  // still an event with empty data.
  const std::pair<Envelope, std::string> cases[] = {
      {{"", event::Hello{}}, R"({"id":"","event":"hello","protocol":1,"app":"ostrel","transport":"tcp"})"},
      {{"otl-3", event::Exit{std::nullopt, "TERM", false, true}},
       R"({"id":"otl-3","event":"exit","code":null,"signal":"TERM","timedOut":false,"cancelled":true})"},
      {{"r", event::Exit{-1, std::nullopt, true, false}},
       R"({"id":"r","event":"exit","code":-1,"signal":null,"timedOut":true,"cancelled":false})"},
      {{"x", event::Result{data}},
       "{\"id\":\"x\",\"event\":\"result\",\"data\":{\"Z\":[{\"x\":null,\"y\":true}],\"a\":{\"c\":-3,\"d\":\"tab\\there\"},"
       "\"b\":1,\"\xc3\xa9\":\"\xc3\xa9t\xc3\xa9\"}}"},
      {{"t", event::Task{plain_record()}},
       "{\"id\":\"t\",\"event\":\"task\",\"task\":{\"id\":\"task-5-1\",\"hostId\":\"conn-1\",\"host\":\"prod\","
       "\"command\":\"uptime\",\"cwd\":null,\"status\":\"running\",\"exitCode\":null,\"signal\":null,\"startedAt\":5,"
       "\"finishedAt\":null,\"stdoutPath\":\"/d/tasks/task-5-1/stdout.log\",\"stderrPath\":\"/d/tasks/task-5-1/"
       "stderr.log\",\"logPath\":\"/d/tasks/task-5-1/output.log\",\"error\":null}}"},
      {{"e", event::Error{"bad_request", "Request is not valid JSON: \"x\"\n"}},
       R"({"id":"e","event":"error","code":"bad_request","message":"Request is not valid JSON: \"x\"\n"})"},
      {{"n", event::Notice{"wait"}}, R"({"id":"n","event":"notice","message":"wait"})"},
      {{"c", event::Closed{"ttl"}}, R"({"id":"c","event":"closed","reason":"ttl"})"},
      {{"o", stdout_event("hi")}, R"({"id":"o","event":"stdout","data":"aGk="})"},
      {{"o", stderr_event("")}, R"({"id":"o","event":"stderr","data":""})"},
  };
  for (const auto& [envelope, line] : cases) {
    EXPECT_EQ(encoded(envelope), line);
    // Each line is decoded again and must give back the same envelope, which ties both directions
    // to one set of texts.
    auto back = decode_bridge_envelope(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(*back, envelope) << line;
  }
}

// Text that is not UTF-8 cannot be encoded strictly, yet the envelope is often the answer a
// client waits for (an exit, an error, a task's last record): it goes out with the bad bytes
// replaced, in its place in the order.
TEST(BridgeEnvelope, WriteQueuesWholeLinesAndReplacesWhatIsNotUtf8) {
  VectorQueue queue;
  write_bridge_event(queue, {"1", event::Notice{"first"}});
  auto bad = plain_record();
  // Three kinds of damage follow: a byte that can never occur in UTF-8, a lead byte followed by an
  // ordinary character, and a three-byte character cut short after two bytes.
  bad.command = "ls \xff";
  bad.error = "disconnected: \xc3(";
  write_bridge_event(queue, {"1", event::Task{bad}});
  write_bridge_event(queue, {"1", event::Exit{std::nullopt, std::string("SIG\xfe"), false, false}});
  write_bridge_event(queue, {"2", event::Error{"exec", "status \xe2\x80 text"}});
  write_bridge_event(queue, {"1", event::Closed{"done"}});
  // The repair belongs to write_bridge_event alone. A caller that uses the encoder directly has to
  // handle the refusal.
  EXPECT_FALSE(encode_bridge_event({"1", event::Task{bad}}));  // the strict encoder still refuses
  // All five envelopes are there, so a damaged one is neither dropped nor moved behind a later
  // one.
  ASSERT_EQ(queue.lines.size(), 5u);
  EXPECT_EQ(queue.lines[0], R"({"id":"1","event":"notice","message":"first"})");
  EXPECT_EQ(queue.lines[4], R"({"id":"1","event":"closed","reason":"done"})");
  std::vector<Envelope> back;
  for (const auto& line : queue.lines) {
    // The line itself must be valid UTF-8, not just decodable here, because a client's JSON parser
    // may reject anything else.
    EXPECT_TRUE(is_valid_utf8(line)) << line;
    auto e = decode_bridge_envelope(line);
    ASSERT_TRUE(e) << line << ": " << e.error();
    back.push_back(std::move(*e));
  }
  auto task = std::get<event::Task>(back[1].event).task;
  EXPECT_EQ(task.command, "ls \uFFFD");
  // Only the lone lead byte is replaced and the bracket after it survives.
  EXPECT_EQ(task.error, "disconnected: \uFFFD(");
  EXPECT_EQ(back[2].event, BridgeEvent(event::Exit{std::nullopt, std::string("SIG\uFFFD"), false, false}));
  // The two bytes of the cut character become one replacement mark, not two.
  EXPECT_EQ(back[3].event, BridgeEvent(event::Error{"exec", "status \uFFFD text"}));
}

TEST(BridgeEnvelope, OutputBytesTravelUnchangedInsideBase64) {
  // The text has 15 bytes, and the count of 16 takes in the literal's closing NUL as well, so the
  // sample has a NUL both inside and at the end. Bytes sent as output must arrive exactly, without
  // the repair that message text gets.
  const std::string bytes("\xff\xfe\x00 not UTF-8 \xc3", 16);
  auto back = decode_bridge_envelope(encoded({"1", stdout_event(bytes)}));
  ASSERT_TRUE(back) << back.error();
  auto* out = std::get_if<event::Stdout>(&back->event);
  ASSERT_TRUE(out);
  EXPECT_EQ(base64_decode(out->data), bytes);
}

TEST(BridgeEnvelope, DecodesWhatAClientMayReceiveAndRefusesTheRest) {
  // A row with an envelope must decode to it; a row without one must fail with exactly the error
  // given.
  struct Case {
    std::string line;
    std::optional<Envelope> envelope;
    std::string error;
  };
  // Absent and null are not always the same. An exit may leave out signal or cancelled, and a null
  // signal is fine, but a null cancelled is refused and a missing timedOut is an error. Members
  // that the event does not use are skipped without a type check, as with the numeric reason on a
  // stdout event. The protocol rows show both sides of the 32-bit limit: 4294967295 is read and
  // 4294967296 refused.
  const Case cases[] = {
      {R"({"event":"closed","reason":"ttl"})", Envelope{"", event::Closed{"ttl"}}, ""},
      {R"({"id":"1","event":"exit","code":0,"timedOut":false})", Envelope{"1", event::Exit{0, std::nullopt, false, false}}, ""},
      {R"({"id":"1","event":"exit","code":null,"signal":null,"timedOut":true,"cancelled":true})",
       Envelope{"1", event::Exit{std::nullopt, std::nullopt, true, true}}, ""},
      {R"({"id":"1","event":"exit","code":0,"signal":null,"cancelled":false})", std::nullopt,
       "missing field `timedOut` at line 1 column 66"},
      {R"({"id":"1","event":"exit","code":1,"timedOut":false,"cancelled":null})", std::nullopt,
       "invalid type: null, expected a boolean at line 1 column 64"},
      {R"({"id":"1","event":"exit","code":2147483648,"timedOut":false})", std::nullopt,
       "invalid value: integer out of range, expected i32 at line 1 column 33"},
      {R"({"id":"1","event":"stdout","data":"aGk=","extra":5,"reason":7})", Envelope{"1", event::Stdout{"aGk="}}, ""},
      {"{\"id\":\"1\",\"event\":\"stdout\",\"data\":\"aGk=\"}\r\n", Envelope{"1", event::Stdout{"aGk="}}, ""},
      {R"({"id":"1","event":"result","data":{"k":1,"k":2}})", Envelope{"1", event::Result{Json{{"k", 2}}}}, ""},
      {R"({"id":"1","event":"bogus"})", std::nullopt,
       "unknown variant `bogus`, expected one of `hello`, `stdout`, `stderr`, `result`, `task`, `exit`, `error`, "
       "`notice`, `closed` at line 1 column 19"},
      {R"({"id":"1","message":"m"})", std::nullopt, "missing field `event` at line 1 column 24"},
      {R"({"id":"1","id":"2","event":"notice","message":"m"})", std::nullopt, "duplicate field `id` at line 1 column 16"},
      {R"({"event":"notice","event":"notice","message":"m"})", std::nullopt,
       "duplicate field `event` at line 1 column 27"},
      {R"({"event":"notice","message":"m","message":"n"})", std::nullopt,
       "duplicate field `message` at line 1 column 43"},
      {R"({"event":"hello","protocol":4294967295,"app":"a","transport":"t"})",
       Envelope{"", event::Hello{4294967295u, "a", "t"}}, ""},
      {R"({"event":"hello","protocol":4294967296,"app":"a","transport":"t"})", std::nullopt,
       "invalid value: integer out of range, expected u32 at line 1 column 29"},
      {R"({"event":"hello","protocol":-1,"app":"a","transport":"t"})", std::nullopt,
       "invalid value: negative integer, expected u32 at line 1 column 29"},
      {R"({"event":"task","task":{"id":"a"}})", std::nullopt, "missing field `hostId` at line 1 column 33"},
      {R"({"event":"notice","message":"m"} x)", std::nullopt, "trailing characters at line 1 column 33"},
      {R"("hello")", std::nullopt, "invalid type: string, expected struct Envelope at line 1 column 1"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_bridge_envelope(c.line);
    // The presence of the envelope picks the branch, so the empty error text in an accepting row
    // is never compared.
    if (c.envelope) {
      ASSERT_TRUE(r) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.envelope) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), c.error) << c.line;
    }
  }
}

}  // namespace
}  // namespace otl::agent
