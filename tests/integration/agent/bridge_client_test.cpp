// The bridge client against descriptor fixtures, small loopback servers written here, and a
// real bridge host in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/test/support.hpp"

using namespace otl::agent;
namespace fs = std::filesystem;

namespace {

// Exercises the agent client stage by stage: reading the descriptor and its token, judging the
// greeting, sending a request line and waiting for its answer, then the desktop calls that run all
// of this from a descriptor path. Table rows get their own server or temporary directory, so ids,
// tokens and connections start afresh on each pass. The token below is what the fixture writes to
// disk and what requests are expected to carry, and several checks make sure it stays out of
// failure texts. The last tests use real processes, to cover a dead pid and a listener owned by
// another user.
constexpr const char* kToken = "s3cret-token-value";

// Truncates, so a test can overwrite the token the fixture wrote. The stream closes on return,
// which puts the text on disk before the client reads it.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets the token variable for one scope. A null value removes it, so a value from the outer
// environment cannot stand in for the token file a row is testing. The destructor also removes it
// and does not bring an earlier value back.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) ::setenv("OTL_AGENT_TOKEN", value, 1);
    else ::unsetenv("OTL_AGENT_TOKEN");
  }
  ~EnvGuard() { ::unsetenv("OTL_AGENT_TOKEN"); }
};

std::string descriptor(const std::string& address, const std::string& extra = R"(,"tokenFile":"token")",
                       int protocol = 1, const std::string& transport = "tcp") {
  return R"({"transport":")" + transport + R"(","address":")" + address + R"(","protocol":)" +
         std::to_string(protocol) + extra + "}";
}

// One connection: sends `greeting` lines, then for each request line read, calls `answer`
// with it and sends what it returns; then closes in order or resets.
class FakeServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  // The socket listens before the constructor returns, so a client may connect at once, even if
  // the thread has not reached accept yet.
  FakeServer(std::string greeting, Answer answer, bool reset = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd_, 4);
    // The port was left at zero, which lets the kernel choose a free one; getsockname reads back
    // which it chose.
    socklen_t len = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this, greeting = std::move(greeting), answer = std::move(answer), reset] {
      pollfd p{fd_, POLLIN, 0};
      // The wait is bounded so that a test whose client never connects still ends: the destructor
      // joins this thread and would otherwise hang.
      if (::poll(&p, 1, 20000) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (greeting.empty()) {  // a server that closes before its hello
        ::close(c);
        return;
      }
      ::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      std::string line;
      char ch;
      pollfd q{c, POLLIN, 0};
      // Reads byte by byte until a newline. A client that hangs up without sending a request makes
      // read return 0, which ends the loop with `received` still empty.
      while (::poll(&q, 1, 20000) == 1 && ::read(c, &ch, 1) == 1) {
        if (ch != '\n') {
          line += ch;
          continue;
        }
        received += line + "\n";
        std::string reply = answer ? answer(line) : "";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        // One request is answered per connection. After this the socket closes, so a client still
        // waiting for more sees the end of the stream.
        break;
      }
      if (reset) {
        // Lingering with a zero timeout makes close send a reset rather than an orderly end, which
        // the client must report with a different text.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    });
  }
  // Joins first, because the thread still uses `fd_` and the other members. The client should be
  // gone or finished by then, or the join waits for the poll timeout.
  ~FakeServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string received;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The newline is a separate ordinary literal because a raw string would keep the backslash and the
// letter as they are.
const std::string kHello = R"({"id":"","event":"hello","protocol":1,"app":"ostrel","transport":"tcp"})" "\n";

// A descriptor directory `agent` with the token file beside it.
struct Fixture {
  // Must stay the first member: `agent` and `endpoint` are built from it in declaration order.
  otl::test::support::TempDir dir;
  fs::path agent = dir / "agent";
  fs::path endpoint = agent / "endpoint.json";
  Fixture() {
    fs::create_directories(agent);
    // The file ends in a newline while tests expect the bare token, so a successful load also
    // shows that surrounding blanks are trimmed. The descriptor itself is left for each test to
    // write.
    write_text(agent / "token", std::string(kToken) + "\n");
  }
};

// Uses the real serializer, so the fake reply holds a record the client can read back. The text
// has no trailing newline, as it is placed inside an envelope line.
std::string task_json(const std::string& id) {
  TaskRecord record;
  record.id = id;
  record.status = "running";
  std::string out;
  EXPECT_TRUE(serialize_task_record(record, out));
  return out;
}

}  // namespace

TEST(BridgeClient, DescriptorAndTokenChecks) {
  struct Row {
    std::string name, descriptor_text;
    std::function<void(Fixture&)> setup;
    const char* env;
    std::string expect;  // failure substring, or "" for success
  };
  const std::string a = "127.0.0.1:4321";
  // Some rows pin an order of checks. "protocol 2 first" has an unusable address too, yet must
  // fail on the protocol. "env set" names a token file that does not exist, so success shows the
  // variable wins, while "env blank" shows a blank variable counts as unset. An unknown transport
  // loads here and is refused only at the greeting.
  std::vector<Row> rows = {
      {"no tokenFile", descriptor(a, ""), nullptr, nullptr, ""},
      {"empty tokenFile", descriptor(a, R"(,"tokenFile":"")"), nullptr, nullptr, ""},
      {"parent", descriptor(a, R"(,"tokenFile":"../t")"), nullptr, nullptr, "has an unsafe tokenFile `../t`"},
      {"subdir", descriptor(a, R"(,"tokenFile":"a/b")"), nullptr, nullptr, "unsafe tokenFile `a/b`"},
      {"backslash", descriptor(a, R"(,"tokenFile":"a\\b")"), nullptr, nullptr, "unsafe tokenFile `a\\b`"},
      {"absolute", descriptor(a, R"(,"tokenFile":"/t")"), nullptr, nullptr, "unsafe tokenFile `/t`"},
      {"dot", descriptor(a, R"(,"tokenFile":".")"), nullptr, nullptr, "unsafe tokenFile `.`"},
      {"two dots inside", descriptor(a, R"(,"tokenFile":"a..b")"), nullptr, nullptr, "unsafe tokenFile `a..b`"},
      {"extension", descriptor(a, R"(,"tokenFile":"tok.en")"),
       [](Fixture& f) { write_text(f.agent / "tok.en", kToken); }, nullptr, ""},
      {"link out", descriptor(a),
       [](Fixture& f) {
         // The outside file holds a valid token, so only its location can make the load fail.
         write_text(f.dir / "outside", kToken);
         fs::remove(f.agent / "token");
         fs::create_symlink(f.dir / "outside", f.agent / "token");
       },
       nullptr, "escapes the agent directory"},
      {"directory", descriptor(a),
       [](Fixture& f) {
         fs::remove(f.agent / "token");
         fs::create_directory(f.agent / "token");
       },
       nullptr, "is not a regular file"},
      {"blank token", descriptor(a), [](Fixture& f) { write_text(f.agent / "token", " \n\t "); }, nullptr,
       "The agent token in "},
      {"missing token", descriptor(a), [](Fixture& f) { fs::remove(f.agent / "token"); }, nullptr,
       "Could not read the agent token "},
      {"env blank", descriptor(a), [](Fixture& f) { fs::remove(f.agent / "token"); }, "  ",
       "Could not read the agent token "},
      {"env set", descriptor(a, R"(,"tokenFile":"nope")"), nullptr, kToken, ""},
      {"blanks around", descriptor(" 127.0.0.1:4321 "), nullptr, nullptr, ""},
      {"host name", descriptor("localhost:4321"), nullptr, nullptr, "address `localhost:4321` must be an IP:port"},
      {"not loopback", descriptor("10.1.2.3:4321"), nullptr, nullptr,
       "Agent endpoint address 10.1.2.3:4321 is not loopback"},
      {"v6 loopback", descriptor("[::1]:4321"), nullptr, nullptr, ""},
      {"protocol 2 first", descriptor("nonsense", "", 2), nullptr, nullptr,
       "speaks protocol 2, this CLI speaks 1; update both to the same version"},
      {"other transport", descriptor(a, "", 1, "udp"), nullptr, nullptr, ""},
      {"member twice", R"({"transport":"tcp","address":"127.0.0.1:1","address":"127.0.0.1:2","protocol":1})", nullptr,
       nullptr, "is not readable: duplicate field `address`"},
      {"missing address", R"({"transport":"tcp","protocol":1})", nullptr, nullptr, "missing field `address`"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    write_text(f.endpoint, row.descriptor_text);
    // Runs after the fixture and descriptor are written, since the setups remove or replace the
    // token file made there.
    if (row.setup) row.setup(f);
    EnvGuard env(row.env);
    auto got = load_bridge_endpoint(f.endpoint);
    if (row.expect.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->token, kToken);
      // Both spellings cover every successful row, including the padded address, which must come
      // back without its blanks.
      EXPECT_TRUE(got->address == "127.0.0.1:4321" || got->address == "[::1]:4321") << got->address;
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(row.expect), std::string::npos) << got.error();
      EXPECT_EQ(got.error().find(kToken), std::string::npos) << got.error();
    }
  }
  Fixture f;
  write_text(f.endpoint, descriptor("127.0.0.1:4321"));
  write_text(f.agent / "token", "   ");
  auto blank = load_bridge_endpoint(f.endpoint);
  ASSERT_FALSE(blank);
  // The whole text is compared here to pin that the message names the descriptor's path, not the
  // token file's.
  EXPECT_EQ(blank.error(), "The agent token in " + f.endpoint.string() + " is empty");
}

TEST(BridgeClient, HelloChecks) {
  struct Row {
    std::string name, greeting, expect;
  };
  std::vector<Row> rows = {
      {"result first", R"({"id":"","event":"result","data":{"k":1}})" "\n",
       R"(unexpected agent greeting: Envelope { id: "", event: Result { data: {"k":1} } })"},
      {"protocol 2", R"({"id":"","event":"hello","protocol":2,"app":"ostrel","transport":"tcp"})" "\n",
       "the app speaks agent protocol 2, this client speaks 1; update both"},
      {"udp", R"({"id":"","event":"hello","protocol":1,"app":"ostrel","transport":"udp"})" "\n",
       "unsupported agent transport `udp`"},
      {"closed at once", "", "the app closed the agent connection"},
      {"garbage", "nope\n", "the agent sent an unreadable message: "},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No answer function is needed: the client gives up on the greeting and closes, which lets the
    // server thread finish.
    FakeServer server(row.greeting, nullptr);
    auto client = open_bridge_connection(server.address(), kToken);
    ASSERT_FALSE(client);
    // Only the start is compared, because the unreadable-message row goes on with parser detail.
    EXPECT_EQ(client.error().substr(0, row.expect.size()), row.expect) << client.error();
  }
}

TEST(BridgeClient, RequestLineAndWaits) {
  // The request line, ids from otl-1, foreign errors skipped and an unattributed error ending the wait.
  FakeServer server(kHello, [](const std::string&) {
    // The first error carries another request's id and must be passed over. The second has an
    // empty id, belongs to no request, and so ends the current wait as "message (code)".
    return std::string(R"({"id":"otl-9","event":"error","code":"x","message":"not yours"})" "\n"
                       R"({"id":"","event":"error","code":"busy","message":"too many clients"})" "\n");
  });
  {
  auto client = open_bridge_connection(server.address(), kToken);
  ASSERT_TRUE(client) << client.error();
  auto id = write_bridge_request(*client, "task.list", nullptr);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "otl-1");
  auto got = await_bridge_response(*client, *id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "too many clients (busy)");
  }  // the reply came after the request was recorded
  EXPECT_EQ(server.received, std::string(R"({"id":"otl-1","method":"task.list","params":null,"token":")") + kToken +
                                 "\"}\n");
}

TEST(BridgeClient, DesktopCallsAgainstFakeServers) {
  struct Row {
    std::string name;
    bool cancel;
    std::string reply;
    bool reset;
    std::string expect;  // failure text, or "ok:<id>:<status>" / "task:<id>"
  };
  std::vector<Row> rows = {
      {"validation", false, R"({"id":"otl-1","event":"error","code":"validation","message":"bad prompt"})" "\n", false,
       "bad prompt (validation)"},
      {"code inside", false,
       R"({"id":"otl-1","event":"error","code":"policy","message":"refused by policy"})" "\n", false,
       "refused by policy"},
      {"notice then task", false,
       R"({"id":"otl-1","event":"notice","message":"waiting"})" "\n"
       R"({"id":"otl-1","event":"task","task":)" + task_json("t-1") + "}\n",
       false, "task:t-1"},
      {"closed", false, R"({"id":"otl-1","event":"closed","reason":"shutting down"})" "\n", false,
       "The agent bridge closed the request: shutting down"},
      {"closed in order", false, "", false, "the app closed the agent connection"},
      {"reset", false, "", true, "the agent connection failed: "},
      {"unknown kind", false, R"({"id":"otl-1","event":"bogus"})" "\n", false,
       "the agent sent an unreadable message: "},
      {"cancel ok", true, R"({"id":"otl-1","event":"result","data":{"id":"t-7","status":"cancelled"}})" "\n", false,
       "ok:t-7:cancelled"},
      {"cancel no status", true, R"({"id":"otl-1","event":"result","data":{"id":"t-7"}})" "\n", false,
       "The agent did not report the cancel status"},
      {"cancel no id", true, R"({"id":"otl-1","event":"result","data":{"status":"x"}})" "\n", false,
       "The agent did not report which task it stopped"},
      {"cancel old host", true,
       R"({"id":"otl-1","event":"error","code":"invalid_method","message":"unknown method"})" "\n", false,
       "The running agent host is from an older app version and cannot cancel tasks. Stop it with `otld --stop`, "
       "then restart Ostrel."},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new connection per row restarts the ids, which is why the canned replies can all name
    // otl-1. The lambda holds `row` by reference, which is fine as the server ends within the same
    // pass.
    FakeServer server(kHello, [&](const std::string&) { return row.reply; }, row.reset);
    Fixture f;
    write_text(f.endpoint, descriptor(server.address()));
    std::string got;
    if (row.cancel) {
      auto r = cancel_task_via_bridge(f.endpoint, "t-7");
      // Folds success and failure into one string, so a row needs a single expected text: id t-7
      // with status cancelled becomes "ok:t-7:cancelled".
      got = r ? "ok:" + r->first + ":" + r->second : r.error();
    } else {
      auto r = run_bridge_agent_request(f.endpoint, {{"hostId", "h"}});
      got = r ? "task:" + r->id : r.error();
    }
    EXPECT_EQ(got.substr(0, row.expect.size()), row.expect) << got;
    EXPECT_EQ(got.find(kToken), std::string::npos);
    EXPECT_NE(server.received.find(row.cancel ? R"("method":"task.cancel","params":{"id":"t-7"})"
                                              : R"("method":"agent.run","params":{"hostId":"h"})"),
              std::string::npos)
        << server.received;
  }
}

TEST(BridgeClient, RealHostAnswersTheStandIn) {
  otl::test::support::TempDir dir;
  // The host writes the descriptor and token itself, so both calls go the full way from file to
  // reply. With a null second argument, it answers either with the same internal error.
  auto host = start_bridge_host(dir.path(), nullptr, StartOptions{});
  ASSERT_TRUE(host) << host.error();
  fs::path endpoint = dir / "agent" / "endpoint.json";
  auto run = run_bridge_agent_request(endpoint, {{"hostId", "nothing"}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "The agent bridge dispatcher is not available yet (internal)");
  auto cancel = cancel_task_via_bridge(endpoint, "t-unknown");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), "The agent bridge dispatcher is not available yet (internal)");
}

TEST(BridgeClient, DeadPidFailsBeforeConnecting) {
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child copied from the test process. The
  // parent's waitpid then reaps it, since an unreaped child still holds its pid.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  Fixture f;
  // Port 1 on loopback: a connect attempt would fail with a different text.
  write_text(f.endpoint, descriptor("127.0.0.1:1", R"(,"pid":)" + std::to_string(child)));
  auto got = connect_bridge(f.endpoint);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the bridge descriptor " + f.endpoint.string() + " names pid " + std::to_string(child) +
                             ", which is not running; the descriptor is stale (`otld --stop` or a restart replaces it)");
}

TEST(BridgeClient, ListenerOfAnotherUserGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to the test user needs root";
  struct passwd* pw = ::getpwnam("otl-ssh-test");
  if (!pw) GTEST_SKIP() << "no otl-ssh-test user";
  // The first pipe brings the child's port to the parent, the second the number of bytes the child
  // received.
  int ports[2], counts[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(counts), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd, 1);
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    int port = ntohs(in.sin_port);
    (void)!::write(ports[1], &port, sizeof port);
    // Stays -1 if nobody connects, so the 0 expected below means a connection was accepted and
    // closed without a byte.
    int total = -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
      int c = ::accept(fd, nullptr, nullptr);
      total = 0;
      char buf[256];
      pollfd q{c, POLLIN, 0};
      ssize_t n;
      while (::poll(&q, 1, 20000) == 1 && (n = ::read(c, buf, sizeof buf)) > 0) total += static_cast<int>(n);
    }
    (void)!::write(counts[1], &total, sizeof total);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ports[1]);
  ::close(counts[1]);
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  Fixture f;
  std::string address = "127.0.0.1:" + std::to_string(port);
  // The named pid is alive, so the stale-descriptor check passes and the refusal has to come from
  // who owns the listener.
  write_text(f.endpoint, descriptor(address, R"(,"pid":)" + std::to_string(child)));
  auto got = connect_bridge(f.endpoint);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the process at " + address + " belongs to another user; refusing to send the agent token");
  int total = -2;
  // Blocks until the child has seen the connection close and reported. The parent closed its own
  // write ends, so a child that died early gives a short read here rather than a hang.
  ASSERT_EQ(::read(counts[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, 0);
  ::waitpid(child, nullptr, 0);
  ::close(ports[0]);
  ::close(counts[0]);
}
