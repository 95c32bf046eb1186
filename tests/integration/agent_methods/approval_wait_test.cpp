// Requests parked in ask mode behind a real bridge host: the pending file, the decision file
// written as the desktop program writes it, the time limit and the client leaving.
#include <dirent.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "methods_fixture.hpp"
#include "otl/agent_files/approvals.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/text.hpp"

namespace otl::agent::testing {
namespace {

using namespace std::chrono_literals;

const std::string kApprovalNotice = "Approval required; a human must approve this request in the app's Approvals panel";

class ApprovalWait : public BridgeMethodsTest {
 protected:
  // One SSH server serves the whole suite. It is deleted in TearDownTestSuite, so it does not live
  // on into static destruction.
  static void SetUpTestSuite() { sshd_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override {
    BridgeMethodsTest::SetUp();
    // The host has the id "c-1" and the name "Web". Tests address it by id or as "web", while
    // records and messages are expected to show "Web".
    save_connections(Json::array({saved_host("c-1", "Web", *sshd_)}));
  }

  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a directory that does not exist gives an empty range instead of an
    // exception, so a queue that was never created counts as empty.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  // The id of the one pending file, once it is there (bounded).
  std::string wait_for_pending() const {
    // Waits at most about 10 seconds (400 times 25 ms). A name that yields no approval id, such as
    // a temporary, is passed over, and more than one file keeps it waiting, so tests park one
    // request at a time.
    for (int i = 0; i < 400; ++i) {
      auto names = names_in(pending_approvals_dir(data()));
      if (names.size() == 1) {
        if (auto id = approval_id_from_file_name(names[0])) return *id;
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "no pending approval appeared";
    return "";
  }
  // Puts a decision in place whole, as the desktop program does.
  void decide(const std::string& id, const std::string& bytes) const {
    // The temporary lies in the same directory, so the rename is atomic: the host sees the old
    // state or the whole decision. A rename also replaces an earlier decision for the same id.
    const auto tmp = approval_decisions_dir(data()) / ("." + id + ".tmp");
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::rename(tmp, approval_decision_path(data(), id));
  }
  void decide(const std::string& id, const Decision& d) const { decide(id, encode_approval_decision(d).value()); }

  std::future<Answer> start(BridgeClient& client, const std::string& method, const Json& params) {
    // The request blocks until its final answer, so it runs on its own thread while the test
    // decides. The client is captured by reference and must outlive the future; method and
    // parameters are copied.
    return std::async(std::launch::async, [&client, method, params] { return request(client, method, params); });
  }
  bool queue_empty() const {
    return names_in(pending_approvals_dir(data())).empty() && names_in(approval_decisions_dir(data())).empty();
  }

  static support::Sshd* sshd_;
};
support::Sshd* ApprovalWait::sshd_ = nullptr;

TEST_F(ApprovalWait, GrantedRequestRunsAfterItsFilesAreGone) {
  write_policy(R"({"mode": "ask"})");
  serve();
  auto client = open();
  const std::string command = "echo ran";
  auto answer = start(client, "ssh.exec", Json{{"host", "web"}, {"command", command}});
  const std::string id = wait_for_pending();
  ASSERT_FALSE(id.empty());

  struct stat st {};
  ASSERT_EQ(::stat(pending_approval_path(data(), id).c_str(), &st), 0);
  // The command is stored in this file, so both the file and its directory must be closed to other
  // users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pending_approvals_dir(data()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto record = parse_pending_approval(slurp(pending_approval_path(data(), id))).value();
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.method, "ssh.exec");
  EXPECT_EQ(record.request_id, "otl-1");
  EXPECT_EQ(record.host_id, "c-1");
  EXPECT_EQ(record.host, "Web");
  EXPECT_EQ(record.command, command);
  // Fields the request did not give are absent in the record rather than empty strings.
  EXPECT_EQ(record.cwd, std::nullopt);
  EXPECT_EQ(record.dest, std::nullopt);
  EXPECT_GT(record.created_at, 0u);
  EXPECT_EQ(names_in(pending_approvals_dir(data())), std::vector<std::string>{id + ".json"});  // no temporary left

  decide(id, Decision{true, std::nullopt, "ui", now_millis()});
  auto a = answer.get();
  ASSERT_TRUE(a.final_as<event::Exit>()) << a.error_message();
  ASSERT_FALSE(a.events.empty());
  // The notice must come before any output, so that the person at the client learns why nothing
  // happens yet.
  EXPECT_EQ(std::get<event::Notice>(a.events[0].event).message, kApprovalNotice);
  std::string out;
  // Output may be split over several events, so the decoded pieces are joined before comparing.
  // Data that is not valid Base64 adds nothing and makes the comparison fail.
  for (const auto& o : a.all<event::Stdout>()) out += base64_decode(o.data).value_or("");
  EXPECT_EQ(out, "ran\n");
  EXPECT_TRUE(queue_empty());

  const auto lines = audit();
  // A granted request leaves four lines in this order: approval pending, approval allowed, the
  // request itself and its completion. The approval id appears in the approval lines and not in
  // the request line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["phase"], "approval");
  EXPECT_EQ(lines[0]["approvalId"], id);
  EXPECT_EQ(lines[0]["decision"], "pending");
  EXPECT_EQ(lines[0]["reason"], "approval_requested");
  EXPECT_EQ(lines[1]["phase"], "approval");
  EXPECT_EQ(lines[1]["decision"], "allow");
  EXPECT_EQ(lines[1]["reason"], "approval_granted");
  EXPECT_EQ(lines[1]["decidedBy"], "ui");
  EXPECT_EQ(lines[2]["phase"], "request");
  EXPECT_EQ(lines[2]["reason"], "allowed");
  EXPECT_FALSE(lines[2].contains("approvalId"));
  EXPECT_EQ(lines[3]["phase"], "completion");
}

TEST_F(ApprovalWait, DenialsCarryWhoAndWhyAndTheConnectionGoesOn) {
  write_policy(R"({"mode": "ask"})");
  serve();
  auto client = open();
  std::string long_reason;
  // Each round adds 10 characters, "line N", a newline and "xyz", so 25 rounds give 250, which is
  // 50 more than the message keeps.
  for (int i = 0; i < 25; ++i) long_reason += "line " + std::to_string(i % 10) + "\nxyz";  // 250 characters
  struct Case {
    const char* name;
    Decision decision;
    std::string tail;  // after "; nothing was run"
  };
  const Case cases[] = {
      {"who and a long reason", Decision{false, long_reason, "ui", 1},
       " (decided by ui): " + std::string(trim_unicode([&] {
         // The expected text is the first 200 characters, here exactly 20 rounds, with newlines
         // turned into blanks so that the message stays on one line. The text is plain ASCII, so
         // substr counts characters as well as bytes.
         std::string s = long_reason.substr(0, 200);
         for (auto& c : s)
           if (c == '\n') c = ' ';
         return s;
       }()))},
      {"blank who, blank reason", Decision{false, std::string("\n\t"), std::string("   "), 1}, ""},
      {"no who, no reason", Decision{false, std::nullopt, std::nullopt, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = start(client, "ssh.exec", Json{{"host", "c-1"}, {"command", "true"}});
    const std::string id = wait_for_pending();
    ASSERT_FALSE(id.empty());
    // Unusable decisions are passed over; a good one written later in the wait counts.
    decide(id, "{not json");
    // The pauses give the host time to look at one unusable file before the next replaces it;
    // without them it might see only the last.
    std::this_thread::sleep_for(600ms);
    // "yes" is a string, not a boolean, and must not pass as consent.
    decide(id, R"({"allow":"yes"})");
    std::this_thread::sleep_for(600ms);
    // Leading blanks are legal JSON and the object grants the request, so the length of over 9000
    // bytes is what must make this file unusable.
    decide(id, std::string(9000, ' ') + R"({"allow":true})");
    std::this_thread::sleep_for(600ms);
    // A zero wait only looks: the request must still be parked after three unusable decisions.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    decide(id, c.decision);
    auto a = answer.get();
    EXPECT_EQ(a.error_code(), "policy_denied");
    EXPECT_EQ(a.error_message(), "Approval " + id + " denied ssh.exec on Web; nothing was run" + c.tail);
    EXPECT_TRUE(queue_empty());
    // The denial ends the request, not the connection, so the same client gets its ping answered.
    EXPECT_EQ(request(client, "ping").result(), (Json{{"ok", true}}));
  }
  const auto lines = audit();
  // Three cases with a pending and a deny line each. Neither the unusable decisions nor the pings
  // add a line, and the denied requests get no request or completion line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1]["decision"], "deny");
  EXPECT_EQ(lines[1]["reason"], "approval_denied");
  EXPECT_EQ(lines[1]["decidedBy"], "ui");
  EXPECT_EQ(lines[3]["decidedBy"], "unknown");
}

TEST_F(ApprovalWait, UndecidedRequestTimesOut) {
  write_policy(R"({"mode": "ask", "approvalTimeoutSec": 1})");
  serve();
  auto a = call("ssh.exec", Json{{"host", "c-1"}, {"command", "true"}});
  EXPECT_EQ(a.error_code(), "approval_timeout");
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);
  // The id is taken from the audit log, because the pending file is gone by the time the call
  // returns.
  const std::string id = lines[0]["approvalId"];
  EXPECT_EQ(a.error_message(), "Approval " + id + " was not decided within 1s, so ssh.exec on Web was not run");
  EXPECT_EQ(lines[1]["decision"], "deny");
  EXPECT_EQ(lines[1]["reason"], "approval_timeout");
  EXPECT_TRUE(queue_empty());
}

TEST_F(ApprovalWait, ClientLeavingWhileParkedIsAnsweredWithNothing) {
  write_policy(R"({"mode": "ask"})");
  serve();
  {
    auto client = open();
    // Written without waiting for an answer, so that the test can leave while the request is
    // parked.
    ASSERT_TRUE(write_bridge_request(client, "ssh.exec", Json{{"host", "c-1"}, {"command", "true"}}));
    auto notice = read_bridge_envelope(client);
    ASSERT_TRUE(notice) << notice.error();
    EXPECT_EQ(std::get<event::Notice>(notice->event).message, kApprovalNotice);
    // Lines sent while parked are read and dropped.
    ASSERT_TRUE(write_bridge_request(client, "ping", nullptr));
    // The client is still connected here; it goes away at the end of this block, after the pending
    // file has been seen.
    EXPECT_FALSE(wait_for_pending().empty());
  }
  bool done = false;
  // The host notices the closed connection in its own time, so the log is polled for up to about
  // 10 seconds. The size is tested first, which keeps lines[1] from being read before it exists.
  for (int i = 0; i < 200 && !done; ++i) {
    const auto lines = audit();
    done = lines.size() == 2 && lines[1]["reason"] == "approval_cancelled";
    if (!done) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done);
  // Nobody decided, so the decision stays "pending" and the reason alone tells that the client
  // left.
  EXPECT_EQ(audit()[1]["decision"], "pending");
  EXPECT_EQ(audit()[1]["phase"], "approval");
  EXPECT_TRUE(queue_empty());
}

TEST_F(ApprovalWait, OnlyChangingMethodsWaitAndAnUnrecordableRequestIsRefused) {
  write_policy(R"({"mode": "ask"})");
  serve();
  EXPECT_EQ(call("hosts.list").result()["hosts"].size(), 1u);
  // A method that changes nothing must not even create the approval directory.
  EXPECT_FALSE(fs::exists(approvals_dir(data())));

  // The queue's directory cannot be made: the request is refused at once and audited.
  std::ofstream(approvals_dir(data())) << "in the way";
  auto a = call("ssh.exec", Json{{"host", "c-1"}, {"command", "true"}});
  EXPECT_EQ(a.error_code(), "internal");
  EXPECT_EQ(a.error_message().rfind("Could not record the approval request: could not create the approval directory " +
                                        pending_approvals_dir(data()).string() + ": ",
                                    0),
            0u)
      << a.error_message();
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);
  // The refusal is logged in the request phase, as a denial with "policy_error", since the
  // approval itself could not be recorded.
  EXPECT_EQ(lines[1]["phase"], "request");
  EXPECT_EQ(lines[1]["decision"], "deny");
  EXPECT_EQ(lines[1]["reason"], "policy_error");
}


// Stopping the service ends agent access: the parked request is refused, and a connection that
// waits for nothing hears the stop and is closed.
TEST_F(ApprovalWait, AStopRefusesTheParkedRequestAndEndsEveryConnection) {
  write_policy(R"({"mode": "ask"})");
  serve();
  auto idle = open();
  // A completed request shows that this connection is authenticated and served, and that it waits
  // for nothing when the stop comes.
  EXPECT_EQ(request(idle, "hosts.list").result()["hosts"].size(), 1u);
  auto parked_client = open();
  // The command would create this file, so its absence at the end proves that the parked request
  // did not run.
  const auto marker = sshd_->dir() / "ran";
  auto parked = start(parked_client, "ssh.exec", Json{{"host", "c-1"}, {"command", "touch " + marker.string()}});
  const std::string id = wait_for_pending();
  ASSERT_FALSE(id.empty());

  host_->release();
  auto a = parked.get();
  // Checked first, because a connection that was merely closed would carry no error to compare.
  ASSERT_FALSE(a.ended) << "closed without an answer";
  EXPECT_EQ(a.error_code(), "policy_denied");
  EXPECT_EQ(a.error_message(), "Approval " + id + " was not decided before the agent service stopped, so ssh.exec on Web "
                               "was not run");
  auto stopped = read_bridge_envelope(idle);
  ASSERT_TRUE(stopped) << stopped.error();
  // An empty id marks the stop as meant for the connection, not as the answer to one of its
  // requests.
  EXPECT_EQ(stopped->id, "");
  EXPECT_EQ(stopped->event, BridgeEvent(event::Error{"not_ready", std::string(kServiceStoppedMessage)}));
  EXPECT_FALSE(read_bridge_envelope(idle)) << "the connection stays open";
  // The parked client hears two things in order: the denial with its request's id, then the same
  // stop message as the idle one, and after that the connection ends.
  auto after = read_bridge_envelope(parked_client);  // nothing ran: no exit, the stop, the end
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->event, BridgeEvent(event::Error{"not_ready", std::string(kServiceStoppedMessage)}));
  EXPECT_FALSE(read_bridge_envelope(parked_client));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(queue_empty());
  const auto lines = audit();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["decision"], "deny");
  // A stop logs this as a denial, while the recovery of a request left over from a killed host
  // logs the same reason with the decision "pending".
  EXPECT_EQ(lines.back()["reason"], "approval_abandoned");
}

// Ask mode parks task.run and task.retry like any changing method; task.cancel never waits.
TEST_F(ApprovalWait, TaskRunAndRetryWaitForAPersonAndCancelDoesNot) {
  serve();
  // Run before ask mode is set, so it needs no approval and leaves a finished task for the retry
  // below. An exit code of 3 still ends in an Exit event, not in an error.
  auto failed = call("task.run", Json{{"host", "c-1"}, {"command", "exit 3"}});
  ASSERT_TRUE(failed.final_as<event::Exit>()) << failed.error_message();
  const std::string old_id = failed.all<event::Task>().front().task.id;

  // Written while the host is running: the next request already follows the new mode without a
  // restart.
  write_policy(R"({"mode": "ask"})");
  auto run_client = open();
  // Sent and read by hand instead of through start, because the test needs the task id from the
  // stream while the task is still running.
  ASSERT_TRUE(write_bridge_request(run_client, "task.run", Json{{"host", "c-1"}, {"command", "sleep 60"}}));
  auto first = read_bridge_envelope(run_client);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->event, BridgeEvent(event::Notice{kApprovalNotice}));
  std::string id = wait_for_pending();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(parse_pending_approval(slurp(pending_approval_path(data(), id))).value().method, "task.run");
  decide(id, Decision{true, std::nullopt, "ui", now_millis()});
  // Running now: its first record comes, and a cancel is answered at once without a pending file.
  auto task = read_bridge_envelope(run_client);
  ASSERT_TRUE(task && std::holds_alternative<event::Task>(task->event));
  const std::string task_id = std::get<event::Task>(task->event).task.id;
  auto cancel = call("task.cancel", Json{{"id", task_id}});
  // The answer confirms the request to cancel, not the end of the task; that arrives on the
  // connection that started it.
  EXPECT_EQ(cancel.result(), (Json{{"id", task_id}, {"status", "cancel_requested"}}));
  EXPECT_TRUE(queue_empty());
  std::optional<Envelope> last;
  // Other events may come before the Exit, so up to eight are read. The loop also ends when the
  // connection closes, and the check below then fails.
  for (int i = 0; i < 8; ++i) {
    auto e = read_bridge_envelope(run_client);
    if (!e) break;
    last = std::move(*e);
    if (std::holds_alternative<event::Exit>(last->event)) break;
  }
  ASSERT_TRUE(last && std::holds_alternative<event::Exit>(last->event));

  auto retry_client = open();
  auto retry = start(retry_client, "task.retry", Json{{"id", old_id}});
  // The approval of the run has left the queue, so the single pending file found here belongs to
  // the retry.
  id = wait_for_pending();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(parse_pending_approval(slurp(pending_approval_path(data(), id))).value().method, "task.retry");
  decide(id, Decision{false, std::string("not now"), "ui", now_millis()});
  auto refused = retry.get();
  EXPECT_EQ(refused.error_code(), "policy_denied");
  // The parameters held only the task id, so the host name in the message comes from the earlier
  // task. A short reason is appended unchanged after the decider.
  EXPECT_EQ(refused.error_message(), "Approval " + id + " denied task.retry on Web; nothing was run (decided by ui): not now");
}

}  // namespace
}  // namespace otl::agent::testing
