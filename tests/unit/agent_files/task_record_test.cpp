/*
 * Pins the exact JSON of a task record, what the reader accepts and refuses, and the rules for
 * task ids. Output and error texts are compared whole in nearly every case, so a change in member
 * order, spacing, wording or reported column shows up here. The fixture file and fixture_record()
 * describe the same record and have to be changed together.
 */
#include "otl/agent_files/task_record.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace otl::agent {
namespace {

using test::fixture;
using test::fixture_record;
using test::plain_record;

TEST(TaskRecordForms, MetaJsonIsWrittenAndReadByteForByte) {
  // Control characters as short or lower-case \u escapes, DEL and non-ASCII text unchanged,
  // a negative exit code, the seven left-out members only where absent.
  const std::string expected = fixture("meta.json");
  auto pretty = task_record_pretty(fixture_record());
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(*pretty, expected);

  // The reader is tested against the file and not against the writer's output, so a mistake that
  // both share cannot cancel itself out.
  auto read = read_task_record_json(expected);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, fixture_record());
}

TEST(TaskRecordForms, CompactFormKeepsTheMemberOrderAndItsNulls) {
  // The prefix shows that the record is appended to the string and does not replace what is there.
  std::string out = "prefix:";
  ASSERT_TRUE(serialize_task_record(plain_record(), out));
  EXPECT_EQ(out,
            "prefix:{\"id\":\"task-5-1\",\"hostId\":\"conn-1\",\"host\":\"prod\",\"command\":\"uptime\",\"cwd\":null,"
            "\"status\":\"running\",\"exitCode\":null,\"signal\":null,\"startedAt\":5,\"finishedAt\":null,"
            "\"stdoutPath\":\"/d/tasks/task-5-1/stdout.log\",\"stderrPath\":\"/d/tasks/task-5-1/stderr.log\","
            "\"logPath\":\"/d/tasks/task-5-1/output.log\",\"error\":null}");
  // The 14 members are the nine required ones and the five that are written as null when empty:
  // cwd, exitCode, signal, finishedAt and error. Other optional members, such as agent, are left
  // out when absent.
  EXPECT_EQ(task_record_json(plain_record()).size(), 14u);
}

TEST(TaskRecordForms, TextThatIsNotUtf8CannotBeEncoded) {
  auto record = plain_record();
  record.error = std::string("bad \xff byte");
  // A failed encoding must leave the caller's string as it was, with no half-written record in it.
  std::string out = "kept";
  auto r = serialize_task_record(record, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not encode the task record: ")) << r.error();
  EXPECT_EQ(out, "kept");
  auto pretty = task_record_pretty(record);
  ASSERT_FALSE(pretty);
  EXPECT_TRUE(pretty.error().starts_with("Could not encode the task record: ")) << pretty.error();
}

TEST(ReadTaskRecordJson, NineRequiredMembersLoadAndSaveWithTheRightNulls) {
  // These are the nine members a record cannot do without, plus one unknown member, which the
  // reader skips.
  const std::string nine =
      "{\"id\":\"task-5-1\",\"hostId\":\"conn-1\",\"host\":\"prod\",\"command\":\"uptime\",\"status\":\"running\","
      "\"startedAt\":5,\"stdoutPath\":\"/d/tasks/task-5-1/stdout.log\",\"stderrPath\":\"/d/tasks/task-5-1/stderr.log\","
      "\"logPath\":\"/d/tasks/task-5-1/output.log\",\"extra\":[1,2]}";
  auto r = read_task_record_json(nine);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, plain_record());
  // Optional members given as null read as absent too.
  auto nulls = read_task_record_json(
      "{\"id\":\"task-5-1\",\"hostId\":\"conn-1\",\"host\":\"prod\",\"command\":\"uptime\",\"cwd\":null,\"agent\":null,"
      "\"timeoutSec\":null,\"status\":\"running\",\"exitCode\":null,\"startedAt\":5,\"finishedAt\":null,"
      "\"stdoutPath\":\"/d/tasks/task-5-1/stdout.log\",\"stderrPath\":\"/d/tasks/task-5-1/stderr.log\","
      "\"logPath\":\"/d/tasks/task-5-1/output.log\",\"error\":null}");
  // A null for agent or timeoutSec reads the same as a missing member, so a record may come in
  // with such nulls and go out without them.
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, plain_record());
  // Writing the short record back adds the five nulls and drops the unknown member, so a load
  // followed by a save does not keep foreign data.
  EXPECT_EQ(*task_record_pretty(*r),
            "{\n  \"id\": \"task-5-1\",\n  \"hostId\": \"conn-1\",\n  \"host\": \"prod\",\n  \"command\": \"uptime\",\n"
            "  \"cwd\": null,\n  \"status\": \"running\",\n  \"exitCode\": null,\n  \"signal\": null,\n"
            "  \"startedAt\": 5,\n  \"finishedAt\": null,\n  \"stdoutPath\": \"/d/tasks/task-5-1/stdout.log\",\n"
            "  \"stderrPath\": \"/d/tasks/task-5-1/stderr.log\",\n  \"logPath\": \"/d/tasks/task-5-1/output.log\",\n"
            "  \"error\": null\n}");
}

TEST(ReadTaskRecordJson, RefusesWhatIsNotOneWholeRecord) {
  // Eight of the nine required members, 118 characters long, without the id. With the braces
  // around it the text has 120 characters, and a missing field is reported at the closing brace,
  // hence column 120.
  const std::string tail =
      "\"hostId\":\"c\",\"host\":\"h\",\"command\":\"x\",\"status\":\"running\",\"startedAt\":5,"
      "\"stdoutPath\":\"o\",\"stderrPath\":\"e\",\"logPath\":\"l\"";
  struct Case {
    std::string text;
    std::string error;
  };
  // An error about a value points at its first character. A repeated field is reported there too,
  // before the value is judged: the second startedAt is -1, yet the row expects "duplicate field".
  // The two exitCode rows lie one step outside the 32-bit range on either side.
  const Case cases[] = {
      {"{\"id\":\"a\",\"id\":\"b\"," + tail + "}", "duplicate field `id` at line 1 column 16"},
      {"{" + tail + "}", "missing field `id` at line 1 column 120"},
      {"{\"id\":\"a\"," + tail + ",\"startedAt\":-1}", "duplicate field `startedAt` at line 1 column 142"},
      {"{\"id\":\"a\"," + std::string(tail).replace(tail.find(":5,"), 3, ":-5,") + "}",
       "invalid value: negative integer, expected u64 at line 1 column 80"},
      {"{\"id\":\"a\"," + tail + ",\"exitCode\":2147483648}",
       "invalid value: integer out of range, expected i32 at line 1 column 141"},
      {"{\"id\":\"a\"," + tail + ",\"exitCode\":-2147483649}",
       "invalid value: integer out of range, expected i32 at line 1 column 141"},
      {"{\"id\":\"a\"," + tail + ",\"timeoutSec\":1.5}", "invalid type: floating point, expected u64 at line 1 column 143"},
      {"{\"id\":\"a\"," + tail + "} {}", "trailing characters at line 1 column 130"},
      {"[\"a\",\"c\",\"h\",\"x\"]", "invalid type: sequence, expected struct TaskRecord at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_task_record_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The lowest 32-bit value is still accepted, one above the value refused in the table.
  auto lowest = read_task_record_json("{\"id\":\"a\"," + tail + ",\"exitCode\":-2147483648}");
  ASSERT_TRUE(lowest) << lowest.error();
  EXPECT_EQ(lowest->exit_code, -2147483648);
}

TEST(ValidateTaskId, ChecksLengthThenCharactersThenRelativePaths) {
  const std::string length = "Task id must be 1-128 characters";
  const std::string chars = "Task id may only contain letters, digits, '-', '_' and '.'";
  const std::string relative = "Task id must not be a relative path";
  // An empty expected text means that the id is accepted. The rules run in a fixed order, so an id
  // that breaks two of them gets the message of the first. A single dot inside an id is fine; a
  // leading dot or two dots in a row are not. The two-byte letter shows that only ASCII letters
  // count.
  const std::pair<std::string, std::string> cases[] = {
      {"", length},
      {std::string(129, 'a'), length},
      {std::string(128, 'a'), ""},
      {"task-1-1", ""},
      {"Task_1.a-B", ""},
      {"a/b", chars},
      {"task-1-1 ", chars},
      {"t\xc3\xa4sk", chars},
      {".hidden", relative},
      {"..", relative},
      {"a..b", relative},
      {"../x", chars},  // the slash is found first
  };
  for (const auto& [id, expected] : cases) {
    auto r = validate_task_id(id);
    if (expected.empty()) {
      EXPECT_TRUE(r) << id << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error(), expected) << id;
    }
  }
}

}  // namespace
}  // namespace otl::agent
