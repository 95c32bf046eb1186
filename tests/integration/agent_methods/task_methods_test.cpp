// The task methods on stored tasks through a real bridge host, the real dispatcher and the
// bridge client: status, logs once and followed, cancel (also through the reserved slot), the
// host rule and the retry refusals. Records and logs are real files in the host's task store;
// task_run_test.cpp runs tasks against a real sshd.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent/task_cancel.hpp"
#include "otl/agent_files/task_command.hpp"
#include "otl/agent_methods/dispatch.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/agent_files/task_store.hpp"
#include "otl/core/text.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::agent;
using namespace std::chrono_literals;

namespace {

// Serves task requests from records and log files that the tests write straight into the host's
// own task store, so no remote machine is involved. A test creates a record with task(), opens a
// client, and passes both to call(), which collects envelopes up to the final one; error_of() and
// output_of() then reduce these to what is compared. The host, the state and the directory are
// destroyed in that order, so the host is gone before its files are. The audit log is read back
// from disk after the answers have arrived.
struct Host {
  otl::test::support::TempDir dir;
  std::shared_ptr<otl::app::AppState> state = std::make_shared<otl::app::AppState>();
  std::unique_ptr<BridgeHost> host;

  Host() {
    StartOptions options;
    options.dispatcher = make_bridge_dispatcher({state, otl::app::session_context(state)});
    // No configuration store is passed: the methods tested here take the host's id from the task
    // record.
    auto started = start_bridge_host(dir.path(), nullptr, options);
    // The fatal test assertions return void and cannot be used in a constructor, so a failed start
    // throws and fails the test that way.
    if (!started) throw std::runtime_error(started.error());
    host = std::move(*started);
  }
  // This is the store the running host uses, so a saved record is there for the next request.
  TaskStore& store() const { return *host->context()->tasks; }
  std::string token() const {
    std::ifstream in(dir.path() / "agent" / "token");
    std::string t;
    std::getline(in, t);
    return t;
  }
  BridgeClient client() const {
    auto c = open_bridge_connection(host->address(), token());
    if (!c) throw std::runtime_error(c.error());
    timeval limit{30, 0};  // a read that hangs fails the test instead
    ::setsockopt(c->writer(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return std::move(*c);
  }
  // The status is stored as given, even one the program does not know, which the retry test needs.
  // Every status but running also gets an end time, one unit after the start. The record is
  // created first and then saved again with these changes.
  TaskRecord task(std::string status = "failed", std::string host_id = "conn-1") const {
    TaskSpec spec;
    spec.host_id = std::move(host_id);
    spec.host = "prod";
    spec.command = "make test";
    // The quote in the path makes careless quoting or escaping show up.
    spec.cwd = "/srv/it's";
    spec.shell = "posix";
    spec.timeout_sec = 900;
    auto record = store().create_task_record(spec).value();
    record.status = std::move(status);
    if (record.status != "running") record.finished_at = record.started_at + 1;
    EXPECT_TRUE(store().save_task_record(record));
    return record;
  }
  // Each call replaces the whole policy, so rules from an earlier one do not add up.
  void policy(const std::string& text) const {
    std::ofstream(dir.path() / "agent-policy.json", std::ios::trunc) << text;
  }
  std::vector<otl::json::Json> audit() const {
    std::vector<otl::json::Json> lines;
    // When no log exists the stream fails to open, the loop does not run and the result is empty.
    std::ifstream in(dir.path() / "logs" / "agent-audit.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(otl::json::Json::parse(line));
    return lines;
  }
};

// Every event of one request up to and including its last one (result, exit or error).
std::vector<Envelope> call(BridgeClient& c, const std::string& method, const otl::json::Json& params) {
  auto id = write_bridge_request(c, method, params);
  EXPECT_TRUE(id);
  std::vector<Envelope> events;
  for (;;) {
    auto e = await_bridge_response(c, *id);
    // A closed connection or the receive time-out ends the loop here. The envelopes so far are
    // returned, so callers must not assume that the last one is final, or that there is one.
    if (!e) {
      ADD_FAILURE() << e.error();
      return events;
    }
    events.push_back(*e);
    const auto& ev = e->event;
    if (std::holds_alternative<event::Result>(ev) || std::holds_alternative<event::Exit>(ev) ||
        std::holds_alternative<event::Error>(ev))
      return events;
  }
}

// When the request did not fail, the returned code is one that no case expects and the message
// shows the actual envelope. An empty list gives an empty error.
event::Error error_of(const std::vector<Envelope>& events) {
  if (events.empty()) return {};
  if (auto* e = std::get_if<event::Error>(&events.back().event)) return *e;
  return {"(no error)", otl::agent::debug_render_envelope(events.back())};
}

std::string output_of(const std::vector<Envelope>& events) {
  std::string bytes;
  for (const auto& e : events)
    if (auto* out = std::get_if<event::Stdout>(&e.event)) bytes += otl::base64_decode(out->data).value();
  return bytes;
}

// The stream is closed at the end of the statement, so the bytes are in the file when this returns
// and a follower can read them.
void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

}  // namespace

TEST(TaskMethods, StatusAnswersTheStoredRecordWithSortedKeys) {
  Host h;
  const auto record = h.task("failed");
  auto c = h.client();
  // Blanks around the id are dropped before the lookup.
  auto events = call(c, "task.status", {{"id", "  " + record.id + " "}});
  ASSERT_EQ(events.size(), 1u);
  const auto* result = std::get_if<event::Result>(&events[0].event);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, task_record_value(record));
  EXPECT_EQ(result->data.dump().rfind(R"({"command":"make test","cwd":"/srv/it's","error":null,)", 0), 0u);

  // An id of the right form without a record is not_found. One that could lead out of the store's
  // directory, such as ../x, is already refused as validation.
  auto missing = error_of(call(c, "task.status", {{"id", "task-1-404"}}));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message.rfind("Task not found: task-1-404 (", 0), 0u) << missing.message;
  EXPECT_EQ(error_of(call(c, "task.status", {{"id", "../x"}})).code, "validation");

  const auto audit = h.audit();
  ASSERT_EQ(audit.size(), 1u);  // an unknown task leaves no line
  EXPECT_EQ(audit[0]["method"], "task.status");
  // The log names the record's host id, not its host text, which is prod.
  EXPECT_EQ(audit[0]["host"], "conn-1");
  EXPECT_EQ(audit[0]["reason"], "allowed");
  EXPECT_FALSE(audit[0].contains("task"));
}

TEST(TaskMethods, LogsOnceSendsTheWholeFileInChunksThenAnExitThatSaysNothingOfTheTask) {
  Host h;
  const auto record = h.task("failed");
  std::string text;
  // The pattern repeats every 253 bytes, which does not divide the chunk size of 32768: the second
  // chunk starts at value 131, since 32768 is 129 x 253 + 131. Swapped or repeated chunks would
  // therefore show. The values also include zero bytes, line breaks and bytes that are not text.
  for (int i = 0; i < 70000; ++i) text += static_cast<char>(i % 253);
  append(record.log_path, text);
  auto c = h.client();
  auto events = call(c, "task.logs", {{"id", record.id}});
  // 70000 bytes make two chunks of 32768 and one of 4464, and the exit is the fourth envelope.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(otl::base64_decode(std::get<event::Stdout>(events[0].event).data)->size(), 32768u);
  EXPECT_EQ(output_of(events), text);
  // The task failed, yet the code is 0, because this exit tells only that the log was sent.
  EXPECT_EQ(events.back().event, BridgeEvent(event::Exit{0, std::nullopt, false, false}));

  const auto empty = h.task("succeeded");
  // An empty log gives the exit alone. The id ends in 2 because this is the second request on the
  // connection.
  EXPECT_EQ(call(c, "task.logs", {{"id", empty.id}}),
            (std::vector<Envelope>{{"otl-2", event::Exit{0, std::nullopt, false, false}}}));

  // A missing file is an error, unlike an empty one: the client must not take a lost log for a
  // silent task.
  fs::remove(empty.log_path);
  auto gone = error_of(call(c, "task.logs", {{"id", empty.id}}));
  EXPECT_EQ(gone.code, "internal");
  EXPECT_EQ(gone.message.rfind("Could not read " + empty.log_path + ": ", 0), 0u) << gone.message;
}

TEST(TaskMethods, FollowSendsWhatTheRunAppendsAndEndsWithTheFinalRecord) {
  struct Case {
    std::string status;
    std::optional<std::int32_t> code;
    event::Exit exit;
  };
  // The final status decides what the exit carries. A cancelled task reports the flag and drops
  // its stored code 3, a timeout sets its own flag, and a failed task passes on both code and
  // signal.
  const std::vector<Case> cases = {
      {"cancelled", 3, {std::nullopt, std::nullopt, false, true}},
      {"timeout", std::nullopt, {std::nullopt, std::nullopt, true, false}},
      {"failed", 2, {2, std::string("TERM"), false, false}},
  };
  Host h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // While the record says running, reaching the end of the log does not end the follow.
    auto record = h.task("running");
    append(record.log_path, "first\n");
    // The last bytes are appended before the final record is saved. A follower that sees the
    // record finished must therefore read the log once more before it sends the exit, or "last"
    // would be lost.
    std::thread runner([&] {
      std::this_thread::sleep_for(300ms);
      append(record.log_path, "second\n");
      std::this_thread::sleep_for(300ms);
      append(record.log_path, "last\n");
      // The change is made on a copy because the main thread reads the shared record's id at the
      // same time.
      auto done = record;
      done.status = c.status;
      done.exit_code = c.code;
      if (c.exit.signal) done.signal = *c.exit.signal;
      done.finished_at = done.started_at + 5;
      EXPECT_TRUE(h.store().save_task_record(done));
    });
    auto client = h.client();
    auto events = call(client, "task.logs", {{"id", record.id}, {"follow", true}});
    // Joined before the checks: a fatal assertion returns early, and destroying a thread that is
    // still joinable would terminate the program.
    runner.join();
    EXPECT_EQ(output_of(events), "first\nsecond\nlast\n");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, BridgeEvent(c.exit));
  }
}

TEST(TaskMethods, FollowStopsReadingWhenItsClientLeaves) {
  Host h;
  const auto record = h.task("running");
  // Whether this process still holds the task's log open.
  auto log_open = [&] {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == record.log_path) return true;
    }
    return false;
  };
  {
    auto c = h.client();
    // Nothing is appended and the record stays running, so neither the end of the task nor a
    // failed send of output can end this follow. The host has to notice by itself that the client
    // left.
    ASSERT_TRUE(write_bridge_request(c, "task.logs", {{"id", record.id}, {"follow", true}}));
    bool opened = false;
    // Waiting until the log is open makes the client leave in the middle of the follow and not
    // before it began. The assignment inside the condition keeps the last result for the
    // assertion.
    for (int i = 0; i < 300 && !(opened = log_open()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(opened);
  }
  bool closed = false;
  for (int i = 0; i < 500 && !(closed = !log_open()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed);
}

TEST(TaskMethods, CancelSignalsARunningTaskOnceAndIsRefusedOtherwise) {
  Host h;
  const auto record = h.task("running");
  // Stands in for a live run: it enters the task in the registry the cancel method consults,
  // though no command is executing.
  auto registration = std::make_unique<RunningTaskRegistration>(h.host->context()->running, record.id);
  auto c = h.client();
  EXPECT_EQ(call(c, "task.cancel", {{"id", record.id}}),
            (std::vector<Envelope>{{"otl-1", event::Result{{{"id", record.id}, {"status", "cancel_requested"}}}}}));
  // Firing reports false because the request had already fired this signal.
  EXPECT_FALSE(registration->signal().fire());  // it was delivered
  // The registration still exists, but a task that has been signalled once counts as no longer
  // running for a second cancel.
  const auto again = error_of(call(c, "task.cancel", {{"id", record.id}}));
  EXPECT_EQ(again.code, "task_not_running");
  EXPECT_EQ(again.message, "Task " + record.id +
                               " is not running in this agent bridge; only an actively running task can be cancelled");

  // An entry whose run has just ended no longer listens.
  const auto ended = h.task("running");
  RunningTaskRegistration late(h.host->context()->running, ended.id);
  // Builds the moment when the registry still holds an entry whose run is over. The entry is taken
  // out first so that it survives release(), then put back with nobody listening. Cancel must not
  // report success for it.
  auto entry = h.host->context()->running->take(ended.id);
  late.release();
  h.host->context()->running->insert(ended.id, entry);
  EXPECT_EQ(error_of(call(c, "task.cancel", {{"id", ended.id}})).code, "task_not_running");

  const auto audit = h.audit();
  // The accepted cancel, the repeated one and the one for the ended run leave a line each, so
  // refusals are logged too.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["reason"], "cancel_requested");
  EXPECT_EQ(audit[0]["decision"], "allow");
  EXPECT_EQ(audit[0]["task"], record.id);
  EXPECT_EQ(audit[1]["reason"], "task_not_running");
  EXPECT_EQ(audit[1]["decision"], "deny");
  EXPECT_EQ(audit[1]["task"], record.id);
}

TEST(TaskMethods, CancelGoesThroughTheReservedSlotWhenTheOrdinaryOnesAreTaken) {
  Host h;
  const auto record = h.task("running");
  RunningTaskRegistration registration(h.host->context()->running, record.id);
  std::vector<std::unique_ptr<bridge_test::RawClient>> ordinary;
  // These sixteen connections fill the ordinary places and stay open until the test ends. Waiting
  // for a line on each shows that the host has taken it up before the cancelling client arrives as
  // the seventeenth.
  for (int i = 0; i < 16; ++i) {
    ordinary.push_back(std::make_unique<bridge_test::RawClient>(h.host->address()));
    ASSERT_TRUE(ordinary.back()->line());
  }
  auto c = h.client();
  EXPECT_EQ(call(c, "task.cancel", {{"id", record.id}}),
            (std::vector<Envelope>{{"otl-1", event::Result{{{"id", record.id}, {"status", "cancel_requested"}}}}}));
}

TEST(TaskMethods, APolicyThatNowDeniesTheHostRefusesEveryMethodForItsTasks) {
  Host h;
  const auto record = h.task("failed", "conn-9");
  // The policy is written after the task was stored, and it matches the host id in the record. A
  // task accepted earlier gives no lasting access.
  h.policy(R"({"hosts":{"deny":["conn-9"]}})");
  auto c = h.client();
  // The task is not running, so task.cancel would otherwise answer task_not_running. Getting
  // policy_denied shows that the host rule comes first.
  for (const char* method : {"task.status", "task.logs", "task.cancel", "task.retry"}) {
    SCOPED_TRACE(method);
    const auto refused = error_of(call(c, method, {{"id", record.id}}));
    EXPECT_EQ(refused.code, "policy_denied");
    EXPECT_EQ(refused.message,
              "This task belongs to a host that agent-policy.json refuses (host_denied). Use hosts.list to see the "
              "hosts this policy allows");
  }
  const auto audit = h.audit();
  ASSERT_EQ(audit.size(), 4u);
  for (const auto& line : audit) {
    EXPECT_EQ(line["decision"], "deny");
    EXPECT_EQ(line["reason"], "host_denied");
  }
  EXPECT_FALSE(audit[0].contains("task"));  // status and logs name no task
  EXPECT_EQ(audit[2]["task"], record.id);
  // A refused retry still logs the stored command's length: "make test" has 9 characters.
  EXPECT_EQ(audit[3]["commandLen"], 9);
}

TEST(TaskMethods, RetryRefusals) {
  Host h;
  auto c = h.client();
  const auto running = h.task("running");
  const auto succeeded = h.task("succeeded");
  // Status texts are compared exactly, so the capital letter makes this an unknown state and not a
  // failed one.
  const auto odd = h.task("Failed");
  auto agent = h.task("failed");
  // The status is failed, which could be retried, so the agent name alone causes the refusal.
  agent.agent = "codex";
  ASSERT_TRUE(h.store().save_task_record(agent));
  struct Case {
    std::string id, code, message;
  };
  const std::vector<Case> cases = {
      {running.id, "task_not_retryable",
       "Task " + running.id + " is still running, so it cannot be retried; only a finished task can be re-run. Stop "
                              "it first with `otl task cancel " + running.id + "`"},
      {succeeded.id, "task_not_retryable",
       "Task " + succeeded.id + " succeeded and needs no retry: an ordinary task offers no \"run again\". Start a new "
                                "task with `otl task run`"},
      {odd.id, "task_not_retryable",
       "Task " + odd.id + " ended as Failed, which is not a retryable state; only failed, cancelled, timeout, error "
                          "and interrupted tasks can be retried"},
      {agent.id, "task_not_retryable",
       "Task " + agent.id + " is an agent task (codex) and cannot be retried from its record: an agent prompt is never "
                            "persisted, so the run would have no prompt. Enter the prompt again in the app's Agents "
                            "page"},
  };
  for (const auto& k : cases) {
    const auto refused = error_of(call(c, "task.retry", {{"id", k.id}}));
    EXPECT_EQ(refused.code, k.code);
    EXPECT_EQ(refused.message, k.message);
  }
  auto audit = h.audit();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0]["reason"], "task_not_retryable");
  EXPECT_EQ(audit[0]["cwd"], "/srv/it's");
  // The client gets the general code task_not_retryable, while the log keeps the more precise
  // reason.
  EXPECT_EQ(audit[3]["reason"], "agent_task_not_retryable");
  EXPECT_EQ(audit[3]["agent"], "codex");

  // A record whose shell or cwd no longer makes a command line is refused without a line.
  auto bash = h.task("failed");
  bash.shell = "bash";
  ASSERT_TRUE(h.store().save_task_record(bash));
  EXPECT_EQ(error_of(call(c, "task.retry", {{"id", bash.id}})),
            (event::Error{"validation", "--shell must be posix, cmd or powershell, got `bash`"}));
  auto cmd = h.task("timeout");
  cmd.shell = "cmd";
  // A percent sign starts a variable in cmd, so this directory cannot be put into a command line
  // for that shell, and the retry is refused as validation.
  cmd.cwd = "C:\\100%";
  ASSERT_TRUE(h.store().save_task_record(cmd));
  EXPECT_EQ(error_of(call(c, "task.retry", {{"id", cmd.id}})).code, "validation");
  // Still the four lines from the cases above, since the last two refusals come before anything is
  // logged.
  EXPECT_EQ(h.audit().size(), 4u);
}
