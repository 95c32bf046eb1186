// The agent commands through the program's dispatcher: listing and log reading from task files
// the task store wrote, and starting and cancelling through the bridge of the data directory.
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "agent_host_support.hpp"
#include "otl/agent_files/task_store.hpp"
#include "otl/app/agent_host.hpp"
#include "otl/app/agent_tasks.hpp"
#include "otl/test/app_driver.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::app;
using namespace agent_host_test;
using otl::json::Json;
using otl::test::support::AppDriver;
using otl::test::support::TempDir;

namespace {

// The fixture sets up the program on a fresh directory with auto-start off, so no bridge serves
// until a test starts one. Task records are written straight through a task store on the same
// `tasks` directory that the commands read, which lets listing and log reading be tested without
// an agent or a bridge. The directory is declared first because the store's path is built from it,
// and the configuration is written before the driver's set-up reads it.
class AgentTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OTL_DATA_DIR", data.path().c_str(), 1);
    // Nothing serves unless a test starts it.
    write_text(data / "config.json", R"({"connections":[],"settings":{"agentAutoStart":false}})");
    ASSERT_NO_FATAL_FAILURE(driver.set_up(data.path()));
  }
  void TearDown() override {
    leave_nothing_serving(data.path());
    ::unsetenv("OTL_DATA_DIR");
  }
  // Passing nullopt makes a plain command task, the kind that the agent listing leaves out.
  otl::agent::TaskRecord make_task(std::optional<std::string> agent = "codex") {
    otl::agent::TaskSpec spec;
    spec.host_id = "h1";
    spec.host = "box";
    spec.command = "run";
    spec.agent = std::move(agent);
    auto record = store.create_task_record(spec);
    EXPECT_TRUE(record) << record.error();
    // The failure was already reported above, and the blank record only lets the test run on to
    // its end.
    return record ? *record : otl::agent::TaskRecord{};
  }
  void write_log(const std::string& id, const std::string& bytes) {
    // The file is replaced and not appended to, so a test can reuse one task for several logs.
    write_text(data / "tasks" / id / "output.log", bytes);
  }
  TempDir data;
  AppDriver driver{std::chrono::seconds(60)};
  otl::agent::FileTaskStore store{data / "tasks"};
};

TEST(AgentPrompt, BothSizeChecks) {
  struct Case {
    std::string prompt;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(49152, 'a'), ""},
      {std::string(49153, 'a'), "validation: The prompt is 49153 bytes; an agent prompt accepts at most 49152 bytes (48 KiB)"},
      {std::string(30000, '"'),
       "validation: The prompt needs 60000 bytes once JSON-escaped; an agent prompt accepts at most 49152 bytes (48 KiB) after escaping"},
      {std::string(10000, '\x01'),
       "validation: The prompt needs 60000 bytes once JSON-escaped; an agent prompt accepts at most 49152 bytes (48 KiB) after escaping"},
      {std::string(24576, '\n'), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_agent_prompt(c.prompt);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.prompt.size();
  }
  // The count is the JSON writer's own.
  const std::string mixed = "a\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  // The 2 takes off the quotes that the JSON writer puts around the string.
  EXPECT_EQ(json_escaped_length(mixed), Json(mixed).dump().size() - 2);
}

TEST_F(AgentTasks, ListingReadsTheTaskFilesNewestFirstWithinItsBounds) {
  EXPECT_EQ(driver.call("agent_tasks_list", Json::object()).value, Json::array());
  std::vector<otl::agent::TaskRecord> tasks;
  // More than the 200 entries a listing may return, so the upper bound really cuts something off.
  for (int i = 0; i < 205; ++i) tasks.push_back(make_task());
  make_task(std::nullopt);  // a command task: not listed
  // Many of these tasks can share a start time, so the id, in descending order, settles ties. The
  // listing has to use the same rule for the comparison by index below to hold.
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
    return a.started_at != b.started_at ? a.started_at > b.started_at : a.id > b.id;
  });
  struct Case {
    Json args;
    std::size_t count;
  };
  // A missing or null limit means 50. Numbers outside the range are moved to its nearest end, 0 to
  // 1 and 500 to 200, and 7 is taken as it is.
  const Case cases[] = {{Json::object(), 50}, {{{"limit", nullptr}}, 50}, {{{"limit", 0}}, 1}, {{{"limit", 500}}, 200}, {{{"limit", 7}}, 7}};
  for (const auto& c : cases) {
    auto listed = driver.call("agent_tasks_list", c.args);
    ASSERT_TRUE(listed.resolved) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), c.count) << c.args.dump();
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(listed.value[i]["id"], tasks[i].id) << i;
  }
  // Each entry is the compact record, as the bridge sends it.
  std::string compact;
  // The expected entry comes from the store's own serializer, so a field that the listing dropped
  // or added would show.
  ASSERT_TRUE(otl::agent::serialize_task_record(tasks[0], compact));
  EXPECT_EQ(driver.call("agent_tasks_list", {{"limit", 1}}).value, Json::array({Json::parse(compact)}));
  // Unlike 0, a negative limit is not adjusted: the arguments fail to decode, so the answer is
  // plain text and not an object with a code.
  auto refused = driver.call("agent_tasks_list", {{"limit", -1}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_TRUE(refused.value.is_string()) << "a decoding refusal is the shell's plain text";
}

TEST_F(AgentTasks, TheLogTailIsBoundedAndDecodedReplacingBrokenCharacters) {
  auto task = make_task();
  struct Case {
    std::string log;
    Json max_bytes;
    std::string text;
    bool truncated;
  };
  const std::string big(2 * 1048576, 'x');
  // 10000 bytes in all, of which the last 4096 are `b`. Asking for 1 byte is raised to 4096, so
  // the tail must be exactly the `b` part.
  const std::string ten_k = std::string(5904, 'a') + std::string(4096, 'b');
  // "€" is three bytes; a 4096-byte window that begins after its first byte.
  const std::string cut = "\xE2\x82\xAC" + std::string(4094, 'c');
  // The requested size is held between 4096 and 1048576 bytes, and 65536 applies when none is
  // given. A log exactly as long as the window is not truncated. Two continuation bytes without
  // their start become two replacement characters, while an unfinished character at the end of the
  // log becomes one.
  const Case cases[] = {
      {std::string(100, 'z'), nullptr, std::string(100, 'z'), false},
      {ten_k, 1, std::string(4096, 'b'), true},
      {std::string(4096, 'q'), 4096, std::string(4096, 'q'), false},
      {big, 10000000, std::string(1048576, 'x'), true},
      {big, nullptr, std::string(65536, 'x'), true},
      {cut, 4096, "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(4094, 'c'), true},
      {std::string(10, 'd') + "\xE2\x82", 4096, std::string(10, 'd') + "\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    write_log(task.id, c.log);
    Json args = {{"taskId", task.id}};
    // A null in the table means that the argument is left out, not that null is sent.
    if (!c.max_bytes.is_null()) args["maxBytes"] = c.max_bytes;
    auto tail = driver.call("agent_task_log", args);
    ASSERT_TRUE(tail.resolved) << tail.value.dump();
    EXPECT_EQ(tail.value["text"], c.text) << c.log.size() << " " << c.max_bytes.dump();
    EXPECT_EQ(tail.value["truncated"], c.truncated) << c.log.size();
  }

  struct Refusal {
    std::string id;
    std::string message;
  };
  // The first id is well formed but has no log, so the system's error is quoted. The other two are
  // refused for their form, which keeps an id from naming a path outside the task's own directory.
  const Refusal refusals[] = {
      {"task-1-1", "Task log not found: task-1-1 (" + otl::errno_text(ENOENT) + ")"},
      {"a/b", "Task id may only contain letters, digits, '-', '_' and '.'"},
      {"..", "Task id must not be a relative path"},
  };
  for (const auto& r : refusals) {
    auto refused = driver.call("agent_task_log", {{"taskId", r.id}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value, (Json{{"code", "agent"}, {"message", r.message}})) << r.id;
  }
}

TEST_F(AgentTasks, StartAndCancelGoThroughTheBridgeWhileListingNeedsNone) {
  make_task();
  const Json request = {{"host", "box"}, {"agent", "codex"}, {"prompt", "hello"}};
  // The descriptor's path is part of the expected message, which ties the error to this data
  // directory.
  const std::string endpoint = endpoint_file_path(data.path()).string();
  // Nothing serves: the bridge client's text about the descriptor, code agent.
  for (const auto& [command, args] : {std::pair<std::string, Json>{"agent_start", {{"request", request}}},
                                      std::pair<std::string, Json>{"agent_task_cancel", {{"taskId", "task-1-1"}}}}) {
    auto refused = driver.call(command, args);
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value["code"], "agent") << refused.value.dump();
    EXPECT_EQ(refused.value["message"].get<std::string>().rfind("Could not read agent endpoint " + endpoint + ": ", 0), 0u)
        << refused.value.dump();
  }
  // The task made at the start is still listed, as listing reads the files and needs no bridge.
  EXPECT_EQ(driver.call("agent_tasks_list", Json::object()).value.size(), 1u);

  // The bridge this program serves takes them: the answer is the serving host's (the saved
  // host does not exist, the task is not running), still coded agent.
  auto served = start_in_process_host(data.path(), driver.app().state(), "test");
  ASSERT_EQ(served.state, AgentServiceKind::running_app) << served.description;
  for (const auto& [command, args] : {std::pair<std::string, Json>{"agent_start", {{"request", request}}},
                                      std::pair<std::string, Json>{"agent_task_cancel", {{"taskId", "task-1-1"}}}}) {
    auto refused = driver.call(command, args);
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value["code"], "agent") << refused.value.dump();
    auto message = refused.value["message"].get<std::string>();
    // The code is `agent` both with and without a bridge, so the message has to tell them apart:
    // the client's complaint about the endpoint must be gone.
    EXPECT_EQ(message.find("agent endpoint"), std::string::npos) << message;
    EXPECT_EQ(message.back(), ')') << "the host's error carries its bridge code: " << message;
  }

  // A prompt over the bound never reaches the bridge; a request without one does not decode.
  Json large = request;
  // One byte over the limit. A bridge is serving at this point, so the code `validation` instead
  // of `agent` shows that the prompt was refused before being sent.
  large["prompt"] = std::string(49153, 'a');
  EXPECT_EQ(driver.call("agent_start", {{"request", large}}).value["code"], "validation");
  Json missing = request;
  missing.erase("prompt");
  auto undecoded = driver.call("agent_start", {{"request", missing}});
  EXPECT_FALSE(undecoded.resolved);
  // A request that does not decode is answered with a plain string, while errors of the command
  // itself are objects with a code and a message.
  ASSERT_TRUE(undecoded.value.is_string());
  EXPECT_EQ(undecoded.value.get<std::string>().rfind("invalid args `request` for command `agent_start`: ", 0), 0u);
  EXPECT_NE(undecoded.value.get<std::string>().find("prompt"), std::string::npos) << undecoded.value.dump();
}

}  // namespace
