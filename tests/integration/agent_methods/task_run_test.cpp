// task.run and task.retry through a real bridge host and the real dispatcher against a real
// sshd: event order and files, cancel from another connection (also through the reserved
// slot), the time limit, the output budget, a task that outlives its client, follow and retry.
#include <thread>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "methods_fixture.hpp"
#include "otl/agent_files/task_command.hpp"
#include "otl/core/text.hpp"

namespace otl::agent::testing {
namespace {

using namespace std::chrono_literals;

// Each test drives a bridge host that SetUp starts afresh, while one sshd serves the whole suite.
// A request yields a stream of events: a Task event with the running record, output chunks, a Task
// event with the settled record, then Exit or Error. The helpers turn that stream into plain text
// and records, which the tests compare with the files on disk, the audit log and later status
// calls.
class TaskRun : public BridgeMethodsTest {
 protected:
  static void SetUpTestSuite() { sshd_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  // The tests name this connection by its id "c-1" or its name "Web", so changing either here
  // breaks their requests and the expected host fields.
  void SetUp() override {
    BridgeMethodsTest::SetUp();
    save_connections(Json::array({saved_host("c-1", "Web", *sshd_)}));
    serve();
  }

  // Each event carries its own base64 text, so chunks are decoded one by one and then joined.
  // Joining first would fail wherever padding ends a chunk. One call returns one stream only:
  // standard output, or standard error when `errors` is set.
  static std::string output_of(const Answer& a, bool errors = false) {
    std::string out;
    for (const auto& e : a.events) {
      if (auto* o = std::get_if<event::Stdout>(&e.event); o && !errors) out += base64_decode(o->data).value();
      if (auto* o = std::get_if<event::Stderr>(&e.event); o && errors) out += base64_decode(o->data).value();
    }
    return out;
  }
  // Records keep their order of arrival, so front() is the running state and back() the settled
  // one. Callers use both without a check, which needs at least one Task event in the answer.
  static std::vector<TaskRecord> records(const Answer& a) {
    std::vector<TaskRecord> out;
    for (const auto& t : a.all<event::Task>()) out.push_back(t.task);
    return out;
  }
  // The next envelope of a request already written, or nothing.
  static std::optional<Envelope> next(BridgeClient& c) {
    // A read error also becomes an empty result, so loops over next() end on it, but the reason is
    // lost.
    auto e = read_bridge_envelope(c);
    if (!e) return std::nullopt;
    return *e;
  }
  TaskRecord wait_until_finished(const std::string& id) {
    // 600 rounds of 50 ms bound the wait to about 30 seconds plus the time of the calls. An answer
    // that is not an object counts as not finished yet and is asked for again.
    for (int i = 0; i < 600; ++i) {
      auto status = call("task.status", {{"id", id}}).result();
      if (status.is_object() && status["status"] != "running") return read_value<TaskRecord>(status);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task " << id << " did not finish";
    return {};
  }
  template <class T>
  static T read_value(const Json& j) {
    return json::read_document<T>(j.dump()).value();
  }

  static support::Sshd* sshd_;
};
support::Sshd* TaskRun::sshd_ = nullptr;

TEST_F(TaskRun, EventOrderRecordLogsAndAudit) {
  auto client = open();
  // The blanks around the name must not matter, and the name must resolve to "c-1". The remote
  // printf turns \377 into the single byte 0xFF, which is not valid UTF-8, so the test also shows
  // that output travels as raw bytes.
  auto a = request(client, "task.run",
                   {{"host", " Web "}, {"command", "pwd; printf 'err\\377' >&2; exit 3"}, {"cwd", "/"}});
  ASSERT_TRUE(a.final_as<event::Exit>()) << (a.last() ? debug_render_envelope(*a.last()) : "nothing");
  // task (running), output, task (final), exit: nothing else and in this order.
  ASSERT_GE(a.events.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<event::Task>(a.events.front().event));
  ASSERT_TRUE(std::holds_alternative<event::Task>(a.events[a.events.size() - 2].event));
  // Skips the first event and the last two. With four events only i = 1 is checked; the size
  // assertion above keeps size() - 2 from wrapping round.
  for (std::size_t i = 1; i + 2 < a.events.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<event::Stdout>(a.events[i].event) ||
                std::holds_alternative<event::Stderr>(a.events[i].event));
  // The members are exit code, signal, timed out and cancelled, in that order.
  EXPECT_EQ(*a.final_as<event::Exit>(), (event::Exit{3, std::nullopt, false, false}));
  EXPECT_EQ(output_of(a), "/\n");
  EXPECT_EQ(output_of(a, true), "err\377");

  const auto recs = records(a);
  const auto& running = recs.front();
  const auto& done = recs.back();
  EXPECT_EQ(running.status, "running");
  EXPECT_EQ(running.host_id, "c-1");
  EXPECT_EQ(running.host, "Web");
  EXPECT_EQ(running.command, "pwd; printf 'err\\377' >&2; exit 3");
  EXPECT_EQ(running.cwd, "/");
  EXPECT_EQ(running.shell, "posix");
  EXPECT_EQ(done.id, running.id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(slurp(done.stdout_path), "/\n");
  EXPECT_EQ(slurp(done.stderr_path), "err\377");
  // Two bytes of "/\n" and four of "err\377" make 6. Only the size is compared, because the two
  // streams may reach the combined log in either order.
  EXPECT_EQ(slurp(done.log_path).size(), 6u);
  EXPECT_EQ(json::read_document<TaskRecord>(slurp(data() / "tasks" / done.id / "meta.json")).value(), done);

  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);  // the admitted request, the completion
  EXPECT_EQ(lines.back()["phase"], "completion");
  EXPECT_EQ(lines.back()["task"], done.id);
  EXPECT_EQ(lines.back()["exitCode"], 3);
  EXPECT_EQ(lines.back()["timedOut"], false);
  EXPECT_EQ(lines.back()["cwd"], "/");
}

TEST_F(TaskRun, ASignalAndATimeLimitSettleTheRecord) {
  // $$ is the remote shell's own process id, so the shell kills itself and there is a signal but
  // no exit code. SSH names signals without the SIG prefix, hence "KILL".
  auto killed = call("task.run", {{"host", "c-1"}, {"command", "kill -KILL $$"}});
  EXPECT_EQ(*killed.final_as<event::Exit>(), (event::Exit{std::nullopt, std::string("KILL"), false, false}));
  EXPECT_EQ(records(killed).back().status, "failed");
  EXPECT_EQ(records(killed).back().signal, "KILL");
  EXPECT_EQ(records(killed).back().exit_code, std::nullopt);

  auto slow = call("task.run", {{"host", "c-1"}, {"command", "sleep 30"}, {"timeoutSec", 1}});
  ASSERT_TRUE(slow.final_as<event::Exit>());
  EXPECT_TRUE(slow.final_as<event::Exit>()->timed_out);
  EXPECT_EQ(records(slow).back().status, "timeout");
  EXPECT_EQ(records(slow).back().exit_code, std::nullopt);
  EXPECT_EQ(records(slow).back().timeout_sec, 1u);
}

TEST_F(TaskRun, CancelThroughTheReservedSlotWhileTheOrdinaryOnesAreTaken) {
  auto client = open();
  // The request is only written, not read to its end, so the client keeps its connection while the
  // task runs.
  ASSERT_TRUE(write_bridge_request(client, "task.run", {{"host", "c-1"}, {"command", "sleep 60"}}));
  auto first = next(client);
  ASSERT_TRUE(first && std::holds_alternative<event::Task>(first->event));
  const std::string id = std::get<event::Task>(first->event).task.id;
  // The running task's connection and 15 more hold the 16 ordinary slots.
  std::vector<std::unique_ptr<bridge_test::RawClient>> others;
  for (int i = 0; i < 15; ++i) {
    others.push_back(std::make_unique<bridge_test::RawClient>(host_->address()));
    // Waiting for a line from the host proves that this connection has been taken on before the
    // next one is opened. Without it the slots might not all be in use when the cancel is sent.
    ASSERT_TRUE(others.back()->line());
  }
  auto cancel = call("task.cancel", {{"id", id}});
  EXPECT_EQ(cancel.result(), (Json{{"id", id}, {"status", "cancel_requested"}}));

  std::vector<Envelope> rest;
  // Stops at Exit or Error, or when nothing more can be read. sleep prints nothing, so exactly two
  // events may remain: the cancelled record and the exit.
  for (auto e = next(client); e; e = next(client)) {
    rest.push_back(*e);
    if (std::holds_alternative<event::Exit>(e->event) || std::holds_alternative<event::Error>(e->event)) break;
  }
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(std::get<event::Task>(rest[0].event).task.status, "cancelled");
  EXPECT_EQ(rest[1].event, BridgeEvent(event::Exit{std::nullopt, std::nullopt, false, true}));
  others.clear();
  EXPECT_EQ(call("task.cancel", {{"id", id}}).error_code(), "task_not_running");
  bool completion = false;
  // Searches all the lines, so the test does not depend on where the completion stands among the
  // other requests' entries.
  for (const auto& line : audit())
    if (line["phase"] == "completion" && line["reason"] == "cancelled") completion = true;
  EXPECT_TRUE(completion);
}

TEST_F(TaskRun, ATaskGoesOnWhenItsClientLeavesAndCanBeFollowed) {
  std::string id;
  {
    auto client = open();
    ASSERT_TRUE(write_bridge_request(client, "task.run",
                                     {{"host", "c-1"}, {"command", "echo a; sleep 1; echo b"}}));
    auto first = next(client);
    ASSERT_TRUE(first && std::holds_alternative<event::Task>(first->event));
    id = std::get<event::Task>(first->event).task.id;
  }  // the client leaves at once
  // "a" may have been printed before this request arrives, while "b" comes a second after it.
  // Getting both takes the stored log as well as the live output.
  auto followed = call("task.logs", {{"id", id}, {"follow", true}});
  EXPECT_EQ(output_of(followed), "a\nb\n");
  EXPECT_EQ(*followed.final_as<event::Exit>(), (event::Exit{0, std::nullopt, false, false}));
  const auto done = wait_until_finished(id);
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(slurp(done.log_path), "a\nb\n");
}

TEST_F(TaskRun, SixtyFourMebibytesPassAndOneMoreByteStopsTheRun) {
  // 64 * 1024 * 1024 is 67108864, so this output meets the limit exactly and must still succeed.
  // The run below adds one byte.
  auto exact = call("task.run", {{"host", "c-1"}, {"command", "head -c 67108864 /dev/zero"}});
  ASSERT_TRUE(exact.final_as<event::Exit>()) << (exact.last() ? debug_render_envelope(*exact.last()) : "nothing");
  EXPECT_EQ(records(exact).back().status, "succeeded");
  EXPECT_EQ(output_of(exact).size(), 67108864u);

  auto over = call("task.run", {{"host", "c-1"}, {"command", "head -c 67108865 /dev/zero"}});
  const std::string limit = "Task output exceeded the 64 MiB agent limit; the remote command was stopped";
  EXPECT_EQ(over.error_code(), "output_limit");
  EXPECT_EQ(over.error_message(), limit);
  const auto record = records(over).back();
  EXPECT_EQ(record.status, "error");
  EXPECT_EQ(record.error, limit);
  const auto notices = over.all<event::Notice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "Task " + record.id + ": " + limit);
  // The log ends at the limit: the byte that went over it is not stored.
  EXPECT_EQ(fs::file_size(record.log_path), 67108864u);
}

TEST_F(TaskRun, RetryRunsTheOldCommandAgainAsANewTask) {
  // The time limit of 1 second ends the run during sleep 5, so "late" is never printed. The
  // directory and limit are set so that the retry has something to carry over; its own "timeout"
  // status shows the limit is applied again.
  auto slow = call("task.run", {{"host", "c-1"}, {"command", "sleep 5; echo late"}, {"cwd", "/"}, {"timeoutSec", 1}});
  const auto old = records(slow).back();
  ASSERT_EQ(old.status, "timeout");
  auto again = call("task.retry", {{"id", old.id}});
  ASSERT_TRUE(again.final_as<event::Exit>()) << (again.last() ? debug_render_envelope(*again.last()) : "nothing");
  const auto fresh = records(again).back();
  EXPECT_NE(fresh.id, old.id);
  EXPECT_EQ(fresh.retry_of, old.id);
  EXPECT_EQ(fresh.command, old.command);
  EXPECT_EQ(fresh.cwd, "/");
  EXPECT_EQ(fresh.shell, "posix");
  EXPECT_EQ(fresh.timeout_sec, 1u);
  EXPECT_EQ(fresh.status, "timeout");
  EXPECT_EQ(call("task.status", {{"id", old.id}}).result()["status"], "timeout");  // unchanged

  // Its saved connection gone, a retry is answered with the host text of the old hostId.
  save_connections(Json::array());
  auto orphan = call("task.retry", {{"id", old.id}});
  EXPECT_EQ(orphan.error_code(), "not_found");
  EXPECT_EQ(orphan.error_message(), "Host not found: c-1 (use hosts.list to see the hosts this policy allows)");
}


// A stop and a new host of the same directory in this process: the task that runs on is
// neither marked interrupted nor retryable, and the new host cancels it.
TEST_F(TaskRun, ARestartKeepsTheRunningTaskCancellable) {
  std::string id;
  {
    auto client = open();
    ASSERT_TRUE(write_bridge_request(client, "task.run", {{"host", "c-1"}, {"command", "sleep 60"}}));
    auto first = next(client);
    ASSERT_TRUE(first && std::holds_alternative<event::Task>(first->event));
    id = std::get<event::Task>(first->event).task.id;
    // The host goes away while the client is still connected and the task is in its sleep. host_
    // must be emptied before serve() puts a new host on the same data directory.
    host_->release();
    host_.reset();
  }
  serve();
  EXPECT_EQ(call("task.status", {{"id", id}}).result()["status"], "running");
  auto retry = call("task.retry", {{"id", id}});
  EXPECT_EQ(retry.error_message(), task_status_not_retryable_message(id, "running"));
  auto cancel = call("task.cancel", {{"id", id}});
  EXPECT_EQ(cancel.result(), (Json{{"id", id}, {"status", "cancel_requested"}}));
  // The cancel answer only confirms the request, so the final status has to be polled. The wait is
  // shorter than sleep 60, so the task cannot pass by simply running out.
  EXPECT_EQ(wait_until_finished(id).status, "cancelled");
}

}  // namespace
}  // namespace otl::agent::testing
