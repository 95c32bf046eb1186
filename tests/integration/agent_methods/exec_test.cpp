// ssh.exec through a real bridge host against a real sshd: host resolution, output streaming,
// limits, policy, connect failures and the client leaving.
#include <thread>

#include <gtest/gtest.h>

#include "methods_fixture.hpp"
#include "otl/core/text.hpp"

namespace otl::agent::testing {
namespace {

using namespace std::chrono_literals;

// Runs commands through ssh.exec on one sshd that the whole suite shares, and checks the
// envelopes, the session registry and the audit log. Saved connections point at that server; a
// request names one of them, the host connects, and output comes back as base64 chunks that
// output_of() joins. The state and data directory are new for each test, so sessions and audit
// lines do not carry over. A run that passes the policy leaves two lines, a request and a
// completion, while a policy refusal leaves one. The index arithmetic in the tests rests on this.
class Exec : public BridgeMethodsTest {
 protected:
  static void SetUpTestSuite() { sshd_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  static const support::Sshd& sshd() { return *sshd_; }

  // A stream may arrive in several envelopes, each with its own base64 text, so they are decoded
  // one by one before joining. A chunk that does not decode leaves a marker in the text, which
  // makes the comparison fail visibly.
  static std::string output_of(const Answer& a, bool errors = false) {
    std::string out;
    for (const auto& e : a.events) {
      if (!errors)
        if (auto* o = std::get_if<event::Stdout>(&e.event)) out += base64_decode(o->data).value_or("<bad base64>");
      if (errors)
        if (auto* o = std::get_if<event::Stderr>(&e.event)) out += base64_decode(o->data).value_or("<bad base64>");
    }
    return out;
  }
  static Json exec_params(const std::string& host, const std::string& command) {
    return Json{{"host", host}, {"command", command}};
  }
  // Sessions are filed under the saved connection's id, not its name. The registry's lock is
  // awaited, so the lookup runs as a coroutine.
  bool registered(const std::string& id) {
    return support::run_async([this, id]() -> asio::awaitable<bool> {
      auto registry = co_await state_->sessions.lock();
      co_return registry->count(id) == 1;
    });
  }

 private:
  static support::Sshd* sshd_;
};
// Null until SetUpTestSuite() runs, so sshd() may be called only from within a test.
support::Sshd* Exec::sshd_ = nullptr;

TEST_F(Exec, StreamsOutputAndExitAndAuditsTheRun) {
  save_connections(Json::array({saved_host("c-1", "Web", sshd())}));
  serve();
  auto client = open();
  // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8. It shows that
  // output travels as bytes and not as text.
  const std::string command = "printf out; printf 'err\\377' >&2; exit 3";
  auto a = request(client, "ssh.exec", exec_params("c-1", command));
  ASSERT_TRUE(a.final_as<event::Exit>()) << (a.last() ? debug_render_envelope(*a.last()) : "nothing");
  // The fields are the exit code, the signal, whether the time limit struck and whether the run
  // was cancelled.
  EXPECT_EQ(*a.final_as<event::Exit>(), (event::Exit{3, std::nullopt, false, false}));
  EXPECT_EQ(output_of(a), "out");
  EXPECT_EQ(output_of(a, true), "err\377");
  EXPECT_TRUE(a.all<event::Result>().empty());
  EXPECT_TRUE(registered("c-1"));

  // The session stays and serves the next request on the same connection.
  auto b = request(client, "ssh.exec", exec_params("Web", "kill -TERM $$"));
  ASSERT_TRUE(b.final_as<event::Exit>());
  EXPECT_EQ(*b.final_as<event::Exit>(), (event::Exit{std::nullopt, "TERM", false, false}));

  // Blanks around a command are sent with it.
  auto c = request(client, "ssh.exec", exec_params("c-1", "  echo \"[$0]\" | tr -d '\\n'  "));
  EXPECT_NE(output_of(c).find("["), std::string::npos) << output_of(c);

  const auto lines = audit();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["phase"], "request");
  EXPECT_EQ(lines[0]["decision"], "allow");
  EXPECT_EQ(lines[0]["reason"], "allowed");
  EXPECT_EQ(lines[0]["host"], "c-1");
  // The log identifies a command by its length and digest; the loop at the end checks that its
  // text appears nowhere.
  EXPECT_EQ(lines[0]["commandLen"], command.size());
  EXPECT_EQ(lines[0]["commandSha256"], sha256_hex(command));
  EXPECT_EQ(lines[1]["phase"], "completion");
  EXPECT_EQ(lines[1]["reason"], "completed");
  EXPECT_EQ(lines[1]["exitCode"], 3);
  EXPECT_EQ(lines[1]["timedOut"], false);
  // Each run adds two lines, so index 3 is the completion of the second run.
  EXPECT_FALSE(lines[3].contains("exitCode"));  // ended by a signal
  for (const auto& l : lines) EXPECT_EQ(l.dump().find("printf"), std::string::npos) << l.dump();
}

TEST_F(Exec, HostTextsResolveByIdThenByName) {
  // The fourth host is named like the first one's id, and the second and third names differ in
  // case only. These overlaps are what the cases below resolve.
  save_connections(Json::array({saved_host("c-1", "Web", sshd()), saved_host("c-2", "DB", sshd()),
                                saved_host("c-3", "db", sshd()), saved_host("c-4", "c-1", sshd())}));
  serve();
  auto client = open();
  struct Case {
    std::string host;
    std::string code;  // empty: runs, and the audit line names `id`
    std::string id_or_message;
  };
  const std::string hint = " (use hosts.list to see the hosts this policy allows)";
  // An exact id wins over a name, so c-1 is the first host although the fourth bears that name. DB
  // stays ambiguous even though one name matches it letter for letter, because names are compared
  // without case. Blanks around the text are dropped, also in the error message.
  const Case cases[] = {
      {"c-1", "", "c-1"},
      {"  wEB \t", "", "c-1"},
      {"c-2", "", "c-2"},
      {"C-1", "", "c-4"},  // the id is compared exactly, the name without case
      {"DB", "validation", "Host name is ambiguous: DB matches several saved hosts" + hint},
      {" nowhere ", "not_found", "Host not found: nowhere" + hint},
      {"   ", "validation", "Host must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The count before the request is the index of the first line it adds. This needs the previous
    // run's completion to be logged by the time its exit arrives.
    const auto before = audit().size();
    auto a = request(client, "ssh.exec", exec_params(c.host, "true"));
    if (c.code.empty()) {
      ASSERT_TRUE(a.final_as<event::Exit>()) << a.error_message();
      EXPECT_EQ(audit().at(before)["host"], c.id_or_message);
    } else {
      EXPECT_EQ(a.error_code(), c.code);
      EXPECT_EQ(a.error_message(), c.id_or_message);
      EXPECT_EQ(audit().size(), before);  // nothing audited before the host is known
    }
  }
  // A blank command is refused before the host is looked up.
  auto blank = request(client, "ssh.exec", exec_params("nowhere", " \t "));
  EXPECT_EQ(blank.error_code(), "validation");
  EXPECT_EQ(blank.error_message(), "Command must not be empty");
}

TEST_F(Exec, TimeLimitAndOutputBudget) {
  save_connections(Json::array({saved_host("c-1", "Web", sshd())}));
  serve();
  auto client = open();

  auto slow = request(client, "ssh.exec", Json{{"host", "c-1"}, {"command", "sleep 20"}, {"timeoutSec", 1}});
  ASSERT_TRUE(slow.final_as<event::Exit>()) << slow.error_message();
  // A run stopped by the time limit reports neither code nor signal, just the flag.
  EXPECT_EQ(*slow.final_as<event::Exit>(), (event::Exit{std::nullopt, std::nullopt, true, false}));

  constexpr std::size_t kLimit = 8388608;
  // 8 x 1024 x 1024 is 8388608, so this run fills the budget to the last byte and must still end
  // normally.
  auto exact = request(client, "ssh.exec", exec_params("c-1", "head -c 8388608 /dev/zero"));
  ASSERT_TRUE(exact.final_as<event::Exit>()) << exact.error_message();
  EXPECT_EQ(exact.final_as<event::Exit>()->code, 0);
  EXPECT_EQ(output_of(exact).size(), kLimit);

  // One byte more, on the error stream: what fits is delivered, then the notice and the error.
  auto over = request(client, "ssh.exec", exec_params("c-1", "head -c 8388608 /dev/zero; printf xy >&2; sleep 20"));
  EXPECT_EQ(over.error_code(), "output_limit");
  EXPECT_EQ(over.error_message(), "Command output exceeded the 8388608 byte agent limit; the remote command was stopped");
  EXPECT_EQ(output_of(over).size() + output_of(over, true).size(), kLimit);
  const auto notices = over.all<event::Notice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "The command produced more than 8 MiB of output; it was stopped");
  EXPECT_TRUE(over.all<event::Exit>().empty());

  const auto lines = audit();
  // Three runs with two lines each: indexes 1 and 5 are the completions of the first and the last.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1]["timedOut"], true);
  EXPECT_FALSE(lines[1].contains("exitCode"));
  EXPECT_EQ(lines[5]["reason"], "output_limit");
  EXPECT_EQ(lines[5]["timedOut"], false);

  // The connection is still served.
  EXPECT_EQ(request(client, "ping").result(), (Json{{"ok", true}}));
}

TEST_F(Exec, PolicyRefusalsAndConnectFailures) {
  // The directory must outlive the requests, since the saved connection refers to the key file
  // inside it.
  support::TempDir keys;
  // The server does not know this key, so the connection is made and the sign-in fails.
  const auto stranger = support::generate_key(keys.path(), "stranger");
  Json unknown_key = saved_host("c-2", "Stranger", sshd());
  unknown_key["privateKeyPath"] = stranger.private_key.string();
  Json closed = saved_host("c-3", "Closed", sshd());
  closed["port"] = support::free_port();
  save_connections(Json::array({saved_host("c-1", "Web", sshd()), unknown_key, closed}));
  // Both rules are written in another case than what they must match. The host rule names Web
  // while the request uses c-1, so it is applied to the resolved host and not to the text sent.
  write_policy(R"({"hosts": {"deny": ["web"]}, "commands": {"denyContains": ["RM -RF"]}})");
  serve();
  auto client = open();

  auto denied = request(client, "ssh.exec", exec_params("c-1", "true"));
  EXPECT_EQ(denied.error_code(), "policy_denied");
  auto command = request(client, "ssh.exec", exec_params("c-2", "echo; rm -rf /nothing"));
  EXPECT_EQ(command.error_code(), "policy_denied");

  auto auth = request(client, "ssh.exec", exec_params("c-2", "true"));
  EXPECT_EQ(auth.error_code(), "authentication") << auth.error_message();
  auto refused = request(client, "ssh.exec", exec_params("c-3", "true"));
  // A refused TCP connect has no code of its own.
  EXPECT_EQ(refused.error_code(), "internal") << refused.error_message();
  EXPECT_NE(refused.error_message().find("Connection refused"), std::string::npos) << refused.error_message();

  const auto lines = audit();
  // The two refusals leave one line each, and the two failed connects leave a request and a
  // completion each.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["decision"], "deny");
  EXPECT_EQ(lines[0]["reason"], "host_denied");
  EXPECT_EQ(lines[1]["reason"], "command_denied");
  EXPECT_EQ(lines[2]["reason"], "allowed");
  EXPECT_EQ(lines[3]["phase"], "completion");
  EXPECT_EQ(lines[3]["reason"], "authentication");
  EXPECT_EQ(lines[5]["reason"], refused.error_code());
}

TEST_F(Exec, ClientLeavingStopsTheRunSilently) {
  save_connections(Json::array({saved_host("c-1", "Web", sshd())}));
  serve();
  // Where the test user may write; the name is this process's, as other tests share the home.
  const auto pid_file = support::test_user_home() / ("exec-pid-" + std::to_string(::getpid()));
  {
    auto client = open();
    // The shell becomes the sleep, so the pid it wrote is the remote command's own.
    ASSERT_TRUE(write_bridge_request(client, "ssh.exec",
                                     exec_params("c-1", "echo $$ > " + pid_file.string() + "; echo up; exec sleep 30")));
    // The pid is written before "up" is printed, so once this envelope arrives the file is
    // complete and the command is running. Leaving earlier might end the request before there was
    // anything to stop.
    auto first = read_bridge_envelope(client);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::holds_alternative<event::Stdout>(first->event));
  }  // the connection closes here
  bool done = false;
  // Two hundred waits of 50 ms allow about ten seconds. Even with the second loop this stays below
  // the 30 seconds of the sleep, so a command that ended by itself cannot pass for a stopped one.
  for (int i = 0; i < 200 && !done; ++i) {
    const auto lines = audit();
    // The size is tested first because the second line does not exist until the run has ended.
    done = lines.size() == 2 && lines[1]["reason"] == "client_disconnected";
    if (!done) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(done) << audit().back().dump();
  EXPECT_FALSE(audit().back().contains("exitCode"));
  // The remote command itself stopped, not only our side of the channel.
  const std::string pid = slurp(pid_file);
  ASSERT_FALSE(pid.empty());
  // The echo left a line break after the pid. Looking in /proc works because the server runs on
  // this machine.
  const fs::path proc = "/proc/" + std::string(trim_unicode(pid));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !fs::exists(proc);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the remote command " << pid << " still runs";
  std::error_code ignored;
  // The file lies outside the test's temporary directory, so nothing else removes it. The error
  // code overload keeps a failed removal from throwing.
  fs::remove(pid_file, ignored);
}

}  // namespace
}  // namespace otl::agent::testing
