// Connections of a running host: limits, strikes, token check, slots and the queue cap, over
// real loopback sockets.
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
using namespace otl::agent;
using namespace std::chrono_literals;
using bridge_test::RawClient;

namespace {

// Compared byte for byte, so key order is pinned too. Reading it right after connecting also tells
// a test that the server has taken the connection on.
const std::string kHello = R"({"id":"","event":"hello","protocol":1,"app":"ostrel","transport":"tcp"})";

std::string error_line(const std::string& id, const std::string& code, const std::string& message) {
  return R"({"id":")" + id + R"(","event":"error","code":")" + code + R"(","message":")" + message + R"("})";
}
// Served passes no dispatcher by default, so a request that gets past parsing and the token check
// ends in this error. The tests use it as their sign that a request was accepted, matched by its
// id.
std::string unavailable(const std::string& id) {
  return error_line(id, "internal", "The agent bridge dispatcher is not available yet");
}

struct Served {
  // Declared before the host and so destroyed after it: the host shuts down while its directory
  // still exists.
  otl::test::support::TempDir dir;
  std::unique_ptr<BridgeHost> host;
  std::string token;

  // The token file is read after the host has started, because the start is what writes it. A
  // failed start throws, which fails the test before a null host can be used.
  explicit Served(StartOptions options = {}) {
    auto started = start_bridge_host(dir.path(), nullptr, options);
    if (!started) throw std::runtime_error(started.error());
    host = std::move(*started);
    std::ifstream in(dir.path() / "agent" / "token");
    std::getline(in, token);
  }
  // The parts are pasted in without JSON escaping, so ids, methods and tokens must not contain
  // quotes or backslashes.
  std::string request(const std::string& id, const std::string& method, const std::string& token_text) const {
    return R"({"id":")" + id + R"(","method":")" + method + R"(","token":")" + token_text + R"("})";
  }
  std::string request(const std::string& id, const std::string& method = "ping") const {
    return request(id, method, token);
  }
};

}  // namespace

TEST(BridgeConnection, SilentClientGetsHelloThenTheTimeoutAndIsClosed) {
  Served s;
  RawClient c(s.host->address());
  EXPECT_EQ(c.line(), kHello);
  // Eight seconds stays below the 10 second limit, so a deadline that fires early fails here; the
  // error then arrives during the next read.
  EXPECT_TRUE(c.quiet_for(8s));
  EXPECT_EQ(c.line(), error_line("", "ETIMEDOUT", "Agent authentication did not complete within 10 seconds"));
  EXPECT_TRUE(c.at_end());
}

TEST(BridgeConnection, ThreeBadLinesCloseTheConnectionEachReadHavingItsOwnDeadline) {
  Served s;
  RawClient c(s.host->address());
  ASSERT_EQ(c.line(), kHello);
  for (int i = 0; i < 3; ++i) {
    // Two pauses of 9 s add up to 18 s, past a 10 second limit counted from the connect, yet each
    // wait is within it. The third line is answered only if the deadline starts anew for each
    // read.
    if (i > 0) std::this_thread::sleep_for(9s);
    c.send("{nope\n");
    const auto line = c.line();
    ASSERT_TRUE(line);
    // rfind with position 0 is a prefix test; the JSON parser's own wording after the colon is
    // left open.
    EXPECT_EQ(line->rfind(R"({"id":"","event":"error","code":"bad_request","message":"Request is not valid JSON: )", 0), 0u)
        << *line;
  }
  EXPECT_TRUE(c.at_end());
}

TEST(BridgeConnection, LineHandling) {
  Served s;
  struct Case {
    const char* name;
    std::string send;
    std::vector<std::string> expect;  // lines after the hello; then the server closes when `closes`
    bool closes;
  };
  const std::string padded = [&] {
    std::string r = s.request("big");
    // The blanks go in before the closing brace, so the line stays valid JSON. A request of 120
    // bytes gets 65416 blanks and ends at exactly 65536, the newline not counted.
    r.insert(r.size() - 1, std::string(65536 - r.size(), ' '));
    return r;
  }();
  const std::string wrong = [&] {
    std::string t = s.token;
    // An 'a' becomes 'b' and other characters become 'a', so the copy has the right length and
    // differs in exactly one place.
    t[17] = t[17] == 'a' ? 'b' : 'a';
    return t;
  }();
  // Two blank lines are tolerated, while a third closes the connection without an error line, as
  // bytes that are not UTF-8 do at once. The error for an overlong line has an empty id, since
  // that line is not parsed, whereas token errors carry the id of their request.
  const std::vector<Case> cases = {
      {"two blanks then a request", "\n  \r\n" + s.request("r1") + "\n", {unavailable("r1")}, false},
      {"crlf line end", s.request("r2") + "\r\n", {unavailable("r2")}, false},
      {"exactly the limit", padded + "\n", {unavailable("big")}, false},
      {"one byte over the limit, no newline", padded + " ",
       {error_line("", "bad_request", "Request line exceeds the 65536 byte limit")}, true},
      {"token wrong in one byte", s.request("r3", "ping", wrong) + "\n",
       {error_line("r3", "unauthorized", "Missing or invalid agent token")}, true},
      {"token missing", R"({"id":"r4","method":"ping"})" "\n",
       {error_line("r4", "unauthorized", "Missing or invalid agent token")}, true},
      {"three blanks", "\n\n\n", {}, true},
      {"not UTF-8", "\xff\xfe\n", {}, true},
      {"two requests in order", s.request("a") + "\n" + s.request("b") + "\n", {unavailable("a"), unavailable("b")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is shared but the connection is new for each case, so bad lines or an accepted
    // token from one case cannot affect the next.
    RawClient client(s.host->address());
    ASSERT_EQ(client.line(), kHello);
    client.send(c.send);
    for (const auto& line : c.expect) EXPECT_EQ(client.line(), line);
    if (c.closes) {
      EXPECT_TRUE(client.at_end());
    } else {
      // Still served afterwards.
      client.send(s.request("again") + "\n");
      EXPECT_EQ(client.line(), unavailable("again"));
    }
  }
}

TEST(BridgeConnection, AnUnterminatedLineBeforeAHalfCloseIsNotExecuted) {
  Served s;
  RawClient c(s.host->address());
  ASSERT_EQ(c.line(), kHello);
  // The request is complete and valid except for its newline. Had it been executed, its answer
  // would come before the end and at_end would fail.
  c.send(s.request("r1"));
  c.half_close();
  EXPECT_TRUE(c.at_end());
}

TEST(BridgeConnection, AnAuthenticatedConnectionHasNoDeadline) {
  Served s;
  RawClient c(s.host->address());
  ASSERT_EQ(c.line(), kHello);
  c.send(s.request("r1") + "\n");
  ASSERT_EQ(c.line(), unavailable("r1"));
  // Longer than the 10 second authentication limit, so a deadline left running after the first
  // accepted request would show up here.
  EXPECT_TRUE(c.quiet_for(11s));
  c.send(s.request("r2") + "\n");
  EXPECT_EQ(c.line(), unavailable("r2"));
}

TEST(BridgeConnection, SixteenSlotsThenTheReservedCancelSlotThenRefusal) {
  Served s;
  std::vector<std::unique_ptr<RawClient>> ordinary;
  for (int i = 0; i < 16; ++i) {
    ordinary.push_back(std::make_unique<RawClient>(s.host->address()));
    // Waiting for the hello before the next connect ensures that the 16 slots are taken when the
    // loop ends.
    ASSERT_EQ(ordinary.back()->line(), kHello);
  }
  {
    // The seventeenth connection gets the same hello; that it sits in the reserved slot shows once
    // it sends a request.
    RawClient reserved(s.host->address());
    ASSERT_EQ(reserved.line(), kHello);
    testing::internal::CaptureStderr();
    RawClient refused(s.host->address());
    // The end of the connection is awaited before the capture is read, so the host must log the
    // refusal before it closes the socket.
    EXPECT_TRUE(refused.at_end());
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "otl agent: refusing a connection: 16 peers are already connected and the reserved cancel slot is busy\n");
    reserved.send(s.request("p1", "ping") + "\n");
    EXPECT_EQ(reserved.line(), error_line("p1", "not_ready",
                                          "The agent is at its connection limit; only task.cancel is accepted until a "
                                          "running task ends"));
    EXPECT_TRUE(reserved.at_end());
  }
  // The reserved slot is free again once its connection ended; it serves one task.cancel.
  std::unique_ptr<RawClient> cancel;
  // The host may free the slot a little after the client sees the end, so an early attempt can
  // still be refused. Resetting the pointer after a failed attempt makes the check below fail if
  // none succeeds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    cancel = std::make_unique<RawClient>(s.host->address());
    if (cancel->line(5s) == kHello) break;
    cancel.reset();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(cancel);
  cancel->send(s.request("c1", "task.cancel") + "\n");
  EXPECT_EQ(cancel->line(), unavailable("c1"));
  EXPECT_TRUE(cancel->at_end());
  // Ordinary connections are unaffected.
  ordinary[3]->send(s.request("o1") + "\n");
  EXPECT_EQ(ordinary[3]->line(), unavailable("o1"));
}

namespace {

// Queues far more than the cap in one go, as a streaming task would for a client that reads
// nothing.
class Flood final : public BridgeDispatcher {
 public:
  asio::awaitable<bool> dispatch(DispatchInput* input) override {
    const std::string chunk(1 << 20, 'x');
    // The result of the write is ignored, so the loop goes through its 80 events of 1 MiB even
    // after the queue has been cut off.
    for (int i = 0; i < 80; ++i) write_bridge_event(*input->queue, Envelope{input->request.id, stdout_event(chunk)});
    co_return true;
  }
};

}  // namespace

TEST(BridgeConnection, AClientThatStopsReadingIsCutOffAtTheQueueCap) {
  StartOptions options;
  options.dispatcher = std::make_shared<Flood>();
  Served s(options);
  RawClient c(s.host->address());
  ASSERT_EQ(c.line(), kHello);
  testing::internal::CaptureStderr();
  c.send(s.request("f1") + "\n");
  // Nothing is read during this second, which lets the socket buffers and then the queue fill up.
  std::this_thread::sleep_for(1s);
  const auto received = c.drain();
  const auto err = testing::internal::GetCapturedStderr();
  // 80 MiB as Base64 would be over 106 MiB; the cap stops it near 32 MiB.
  EXPECT_LT(received, 40u << 20);
  EXPECT_NE(err.find("otl agent: a client stopped reading"), std::string::npos) << err;
}
