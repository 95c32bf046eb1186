// The SSH engine against real OpenSSH sshd instances on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <random>
#include <set>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"
#include "otl/platform/keyring.hpp"
#include "otl/session/exec_pump.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/ssh/agent.hpp"
#include "otl/ssh/client_handler.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/ssh/sftp.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/tcp.hpp"
#include "otl/test/support.hpp"

using namespace otl::ssh;
// The program's pin policy is the host-key hook of these connections.
using otl::session::host_key_pin_hook;
using otl::session::HostKeyPolicy;
using otl::session::kHostKeyChanged;
using otl::session::kHostKeyNotPinned;
using otl::session::kHostKeyService;
using otl::session::new_host_key_check;
using otl::session::set_pin_store;
using namespace std::chrono_literals;
using asio::awaitable;
using otl::test::support::run_async;

// gtest's ASSERT_* return, which a coroutine cannot. The condition is held in a local first:
// g++ 12 miscompiles a co_await written inside an if's condition.
#define CO_ASSERT(cond, msg)                                   \
  do {                                                         \
    auto&& co_assert_value_ = (cond);                          \
    if (!co_assert_value_) {                                   \
      ADD_FAILURE() << "failed: " #cond " " << msg;            \
      co_return;                                               \
    }                                                          \
  } while (0)

namespace {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pins = std::make_shared<otl::test::support::MemoryPinStore>();
    set_pin_store(pins);
  }
  void TearDown() override { set_pin_store(nullptr); }

  std::string account(std::uint16_t port) { return "otl-vantle-internal:hostkey:v1:127.0.0.1:" + std::to_string(port); }

  static std::shared_ptr<SshClientHandler> handler(std::uint16_t port) { return handler(port, HostKeyPolicy::tofu, nullptr); }
  static std::shared_ptr<SshClientHandler> handler(std::uint16_t port, HostKeyPolicy policy) {
    return handler(port, policy, nullptr);
  }
  static std::shared_ptr<SshClientHandler> handler(std::uint16_t port, HostKeyPolicy policy,
                                                   std::shared_ptr<RemoteForwardListenerList> list) {
    return std::make_shared<SshClientHandler>(host_key_pin_hook(new_host_key_check("127.0.0.1", port, policy)),
                                              std::move(list));
  }

  // Connects and authenticates with the instance's password.
  // Overloads, not defaulted class-type arguments: g++ 12 miscompiles those inside coroutines.
  static awaitable<Expected<std::shared_ptr<Connection>>> login(const otl::test::support::Sshd& sshd) {
    return login_with(sshd, HostKeyPolicy::tofu, ConnectionOptions{}, nullptr);
  }
  static awaitable<Expected<std::shared_ptr<Connection>>> login(const otl::test::support::Sshd& sshd, HostKeyPolicy policy) {
    return login_with(sshd, policy, ConnectionOptions{}, nullptr);
  }
  static awaitable<Expected<std::shared_ptr<Connection>>> login(const otl::test::support::Sshd& sshd, HostKeyPolicy policy,
                                                                ConnectionOptions options) {
    return login_with(sshd, policy, std::move(options), nullptr);
  }
  static awaitable<Expected<std::shared_ptr<Connection>>> login(const otl::test::support::Sshd& sshd, HostKeyPolicy policy,
                                                                ConnectionOptions options,
                                                                std::shared_ptr<RemoteForwardListenerList> list) {
    return login_with(sshd, policy, std::move(options), std::move(list));
  }
  static awaitable<Expected<std::shared_ptr<Connection>>> login_with(const otl::test::support::Sshd& sshd, HostKeyPolicy policy,
                                                                     ConnectionOptions options,
                                                                     std::shared_ptr<RemoteForwardListenerList> list) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = Connection::create(ex, handler(sshd.port(), policy, std::move(list)), options);
    auto c = co_await conn->connect("127.0.0.1", sshd.port());
    if (!c) co_return c.error();
    auto a = co_await conn->auth_password(sshd.user(), sshd.password());
    if (!a) co_return a.error();
    if (*a != AuthOutcome::success) co_return make_error(ErrorKind::denied, "password refused");
    co_return conn;
  }

  // Reads a channel to its end: stdout, stderr, exit status.
  struct Output {
    std::string out, err;
    std::optional<std::uint32_t> status;
    std::string signal;
  };
  static awaitable<Output> drain(std::shared_ptr<Channel> ch) {
    Output o;
    while (true) {
      auto ev = co_await ch->read();
      if (!ev) break;
      if (ev->kind == ChannelEvent::Kind::data) o.out += ev->data;
      if (ev->kind == ChannelEvent::Kind::extended_data) o.err += ev->data;
      if (ev->kind == ChannelEvent::Kind::exit_status) o.status = ev->exit_status;
      if (ev->kind == ChannelEvent::Kind::exit_signal) o.signal = ev->signal;
      if (ev->kind == ChannelEvent::Kind::closed) break;
    }
    co_return o;
  }

  static awaitable<Expected<Output>> exec(Connection& conn, std::string command) {
    auto ch = co_await conn.open_session();
    if (!ch) co_return ch.error();
    auto r = co_await (*ch)->exec(command);
    if (!r) co_return r.error();
    co_return co_await drain(*ch);
  }

  // Waits on the host, a minute at most, for the marker a writer on another channel touches
  // once it is done, and removes it: the exit status is 0 when the marker came.
  static awaitable<Expected<Output>> wait_for_marker(Connection& conn, const std::string& marker) {
    return exec(conn, "i=0; while [ ! -e " + marker + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
                      "test -e " + marker + " && rm -f " + marker);
  }

  // Runs a writer on the channel without reading it, and waits on the host until the writer is
  // done: true when it finished with status 0, so everything it wrote is queued or in flight.
  static awaitable<bool> run_writer(Connection& conn, Channel& ch, std::string writer, const std::string& name) {
    std::string marker = "$HOME/.otl-engine-" + name + "-" + std::to_string(::getpid());
    auto started = co_await ch.exec(writer + "; touch " + marker);
    if (!started) {
      ADD_FAILURE() << "the writer did not start";
      co_return false;
    }
    auto wait = co_await wait_for_marker(conn, marker);
    if (!wait || wait->status != std::optional<std::uint32_t>(0u)) {
      ADD_FAILURE() << "the writer did not finish";
      co_return false;
    }
    co_return true;
  }

  std::shared_ptr<otl::test::support::MemoryPinStore> pins;
};

TEST_F(EngineTest, PinIsWrittenOnFirstContactAndCheckedAfter) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto pin = pins->get(kHostKeyService, account(sshd.port()));
    CO_ASSERT(pin, "");
    EXPECT_EQ(*pin, sshd.host_key_fingerprint());
    EXPECT_EQ(pin->size(), 50u);
    EXPECT_EQ(pins->writes, 1);
    co_await (*conn)->disconnect("done");

    auto again = co_await login(sshd, HostKeyPolicy::strict);
    CO_ASSERT(again, again.error().message);
    EXPECT_EQ(pins->writes, 1);  // checked, not written again
    auto out = co_await exec(**again, "echo ok");
    CO_ASSERT(out, "");
    EXPECT_EQ(out->out, "ok\n");
  });
}

TEST_F(EngineTest, ChangedKeyIsRefusedUnderEveryPolicyAndThePinStays) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto first = co_await login(sshd);
    CO_ASSERT(first, first.error().message);
    (*first)->close();
  });
  auto old_pin = pins->get(kHostKeyService, account(sshd.port()));
  ASSERT_TRUE(old_pin);
  sshd.replace_host_key();
  for (auto policy : {HostKeyPolicy::tofu, HostKeyPolicy::strict, HostKeyPolicy::accept}) {
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = Connection::create(ex, handler(sshd.port(), policy));
      auto r = co_await conn->connect("127.0.0.1", sshd.port());
      CO_ASSERT(!(r), "");
      EXPECT_EQ(r.error().kind, ErrorKind::host_key);
      EXPECT_EQ(r.error().message, kHostKeyChanged);
      EXPECT_TRUE(conn->is_closed());
      // Nothing of the authentication was sent: the connection is already gone.
      auto a = co_await conn->auth_password(sshd.user(), sshd.password());
      EXPECT_FALSE(a);
    });
    EXPECT_EQ(pins->get(kHostKeyService, account(sshd.port())), old_pin);
  }
  EXPECT_EQ(pins->writes, 1);
}

// The same matrix with the program's own pin store: the secret store over the test run's
// real keyring (scripts/test-env starts a private session bus and gnome-keyring).
TEST_F(EngineTest, PinMatrixAgainstTheRealKeyring) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under scripts/test-env";
  set_pin_store(nullptr);
  otl::test::support::Sshd sshd;
  const auto acct = account(sshd.port());
  auto& real = otl::platform::keyring();
  // The shared keyring of a parallel test run can be slow to answer; a timed-out probe of the
  // test itself (not of the code under test) is asked again.
  struct Probe {
    otl::platform::Keyring& k;
    otl::platform::KeyringResult<std::string> find(std::string_view s, std::string_view a) {
      auto r = k.find(s, a);
      for (int i = 0; i < 3 && !r.ok() && r.error->kind == otl::platform::KeyringError::Kind::unavailable; ++i) {
        r = k.find(s, a);
      }
      return r;
    }
    void remove(std::string_view s, std::string_view a) { (void)k.remove(s, a); }
  } keyring{real};
  keyring.remove(kHostKeyService, acct);
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // strict, unpinned: refused, nothing written
    auto strict = Connection::create(ex, handler(sshd.port(), HostKeyPolicy::strict));
    auto r1 = co_await strict->connect("127.0.0.1", sshd.port());
    CO_ASSERT(!r1, "");
    EXPECT_EQ(r1.error().message, kHostKeyNotPinned);
    auto none = keyring.find(kHostKeyService, acct);
    EXPECT_EQ(none.error->kind, otl::platform::KeyringError::Kind::not_found) << none.error->message;
    // tofu: pinned in the keyring
    auto first = co_await login(sshd);
    CO_ASSERT(first, first.error().message);
    auto stored = keyring.find(kHostKeyService, acct);
    CO_ASSERT(stored.ok(), stored.error->message);
    EXPECT_EQ(*stored.value, sshd.host_key_fingerprint());
    (*first)->close();
    // strict, pinned: accepted
    auto again = co_await login(sshd, HostKeyPolicy::strict);
    CO_ASSERT(again, again.error().message);
    (*again)->close();
  });
  auto before = keyring.find(kHostKeyService, acct);
  ASSERT_TRUE(before.ok());
  sshd.replace_host_key();
  for (auto policy : {HostKeyPolicy::tofu, HostKeyPolicy::accept, HostKeyPolicy::strict}) {
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = Connection::create(ex, handler(sshd.port(), policy));
      auto r = co_await conn->connect("127.0.0.1", sshd.port());
      CO_ASSERT(!r, "");
      EXPECT_EQ(r.error().message, kHostKeyChanged);
    });
    auto now = keyring.find(kHostKeyService, acct);
    EXPECT_TRUE(now.ok()) << now.error->message;
    EXPECT_EQ(now.value, before.value);
  }
  keyring.remove(kHostKeyService, acct);
}

TEST_F(EngineTest, StrictRefusesAnUnpinnedHost) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = Connection::create(ex, handler(sshd.port(), HostKeyPolicy::strict));
    auto r = co_await conn->connect("127.0.0.1", sshd.port());
    CO_ASSERT(!(r), "");
    EXPECT_EQ(r.error().kind, ErrorKind::host_key);
    EXPECT_EQ(r.error().message, kHostKeyNotPinned);
  });
  EXPECT_EQ(pins->size(), 0u);
  EXPECT_EQ(pins->writes, 0);
}

TEST_F(EngineTest, ExecThroughFourJumpHops) {
  std::vector<std::unique_ptr<otl::test::support::Sshd>> hosts;
  for (int i = 0; i < 5; ++i) hosts.push_back(std::make_unique<otl::test::support::Sshd>());
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Connection>> chain;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      auto& h = *hosts[i];
      auto conn = Connection::create(ex, handler(h.port()));
      if (i == 0) {
        auto r = co_await conn->connect("127.0.0.1", h.port());
        CO_ASSERT(r, r.error().message);
      } else {
        auto tunnel = co_await chain.back()->open_direct_tcpip("127.0.0.1", h.port(), "127.0.0.1", 0);
        CO_ASSERT(tunnel, tunnel.error().message);
        auto r = co_await conn->connect_through(*tunnel);
        CO_ASSERT(r, r.error().message);
      }
      auto key = std::ifstream(h.client_key().private_key);
      std::string text((std::istreambuf_iterator<char>(key)), {});
      auto pk = PrivateKey::import(text, "");
      CO_ASSERT(pk, "");
      auto a = co_await conn->auth_publickey(h.user(), *pk);
      CO_ASSERT(a, a.error().message);
      CO_ASSERT((*a) == (AuthOutcome::success), "");
      chain.push_back(conn);
    }
    auto out = co_await exec(*chain.back(), "echo through-four-hops; echo err >&2; exit 7");
    CO_ASSERT(out, out.error().message);
    EXPECT_EQ(out->out, "through-four-hops\n");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_EQ(out->status, 7u);
    // Each hop has its own pin.
    for (auto& h : hosts) EXPECT_TRUE(pins->get(kHostKeyService, account(h->port())));
    // Ending the first hop ends everything behind it.
    co_await chain.front()->disconnect("ProxyJump teardown");
    co_await chain.back()->wait_closed();
    EXPECT_TRUE(chain.back()->is_closed());
  });
}

TEST_F(EngineTest, SilentPeerHitsTheTwentySecondBound) {
  otl::test::support::SilentListener silent;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = Connection::create(ex, handler(silent.port()));
    auto start = std::chrono::steady_clock::now();
    auto r = co_await conn->connect("127.0.0.1", silent.port());
    auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT(!(r), "");
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_GE(took, 19500ms);
    EXPECT_LE(took, 22000ms);
  });
}

TEST_F(EngineTest, KeepaliveDeclaresAFrozenServerDead) {
  otl::test::support::Sshd sshd;
  ConnectionOptions opts;
  opts.keepalive_interval = 500ms;
  opts.keepalive_max = 3;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, opts);
    CO_ASSERT(conn, conn.error().message);
    // Answered probes keep it alive.
    asio::steady_timer t(co_await asio::this_coro::executor, 2500ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE((*conn)->is_closed()) << (*conn)->close_reason();
    sshd.freeze_sessions();
    auto start = std::chrono::steady_clock::now();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    co_await ((*conn)->wait_closed() || limit.async_wait(asio::use_awaitable));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE((*conn)->is_closed());
    EXPECT_NE((*conn)->close_reason().find("keepalive"), std::string::npos) << (*conn)->close_reason();
    EXPECT_LE(took, 4000ms);
    EXPECT_GE(took, 1000ms);
  });
  sshd.thaw_sessions();
}

// An open the server confirms only after the caller gave up is closed at once, not left open
// on the server: with one session allowed per connection, the next open gets the slot.
TEST_F(EngineTest, AnOpenConfirmedLateIsClosedOnTheServer) {
  otl::test::support::Sshd sshd(otl::test::support::SshdOptions{"ed25519", {"MaxSessions 1"}});
  ConnectionOptions opts;
  opts.request_timeout = 1000ms;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, opts);
    CO_ASSERT(conn, conn.error().message);
    sshd.freeze_sessions();
    auto late = co_await (*conn)->open_session();
    sshd.thaw_sessions();
    CO_ASSERT(!late, "the frozen server cannot have answered");
    EXPECT_EQ(late.error().kind, ErrorKind::timeout);
    // The late confirmation arrives and the channel is closed; the slot is free again.
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      auto next = co_await (*conn)->open_session();
      opened = static_cast<bool>(next);
    }
    EXPECT_TRUE(opened) << "the late channel still holds the server's only session";
  });
  sshd.thaw_sessions();
}

TEST_F(EngineTest, InactivityTimeoutEndsAConnection) {
  otl::test::support::Sshd sshd;
  ConnectionOptions opts;
  opts.keepalive_interval = 60s;
  opts.inactivity_timeout = 1500ms;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, opts);
    CO_ASSERT(conn, conn.error().message);
    sshd.freeze_sessions();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    co_await ((*conn)->wait_closed() || limit.async_wait(asio::use_awaitable));
    EXPECT_TRUE((*conn)->is_closed());
    EXPECT_NE((*conn)->close_reason().find("nothing received"), std::string::npos) << (*conn)->close_reason();
  });
  sshd.thaw_sessions();
}

// Authentication has no bound of its own: a server that stops answering in the middle of it is
// ended by the inactivity rule, and the attempt fails instead of waiting on.
TEST_F(EngineTest, InactivityTimeoutEndsAPasswordAttempt) {
  otl::test::support::Sshd sshd;
  ConnectionOptions opts;
  opts.inactivity_timeout = 1500ms;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = Connection::create(ex, handler(sshd.port()), opts);
    auto c = co_await conn->connect("127.0.0.1", sshd.port());
    CO_ASSERT(c, c.error().message);
    sshd.freeze_sessions();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(ex, 20s);
    auto first = co_await (conn->auth_password(sshd.user(), sshd.password()) || limit.async_wait(asio::use_awaitable));
    CO_ASSERT(first.index() == 0, "the attempt was still waiting at 20 s");
    const auto& a = std::get<0>(first);
    CO_ASSERT(!a, "the frozen server let the attempt succeed");
    EXPECT_EQ(a.error().kind, ErrorKind::closed) << a.error().message;
    EXPECT_TRUE(conn->is_closed());
    EXPECT_NE(conn->close_reason().find("nothing received"), std::string::npos) << conn->close_reason();
  });
  sshd.thaw_sessions();
}

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

TEST_F(EngineTest, SftpMovesA64MiBFileThroughEveryOperation) {
  otl::test::support::Sshd sshd;
  otl::test::support::TempDir dir("otl-sftp-");
  otl::test::support::chown_to_test_user(dir.path());
  const std::string root = dir.path().string();
  const std::string data = random_bytes(64u << 20);
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto sftp = co_await (*conn)->open_sftp();
    CO_ASSERT(sftp, sftp.error().message);
    auto& s = **sftp;
    EXPECT_EQ(s.server_version(), 3u);

    auto real = co_await s.realpath(root + "/.");
    CO_ASSERT(real, "");
    EXPECT_EQ(*real, root);
    CO_ASSERT(co_await s.mkdir(root + "/sub"), "");
    auto again = co_await s.mkdir(root + "/sub");
    CO_ASSERT(!(again), "");
    EXPECT_EQ(again.error().kind, ErrorKind::sftp);
    EXPECT_EQ(again.error().code, SFTP_FAILURE);

    // Upload, pipelined.
    auto h = co_await s.open(root + "/sub/big.bin", SFTP_WRITE | SFTP_CREAT | SFTP_TRUNC);
    CO_ASSERT(h, h.error().message);
    auto w = s.open_writer(*h);
    for (std::size_t off = 0; off < data.size(); off += 1u << 20) {
      auto r = co_await w->write(data.substr(off, 1u << 20));
      CO_ASSERT(r, r.error().message);
    }
    CO_ASSERT(co_await w->finish(), "");
    auto fst = co_await s.fstat(*h);
    CO_ASSERT(fst, "");
    EXPECT_EQ(fst->size, data.size());
    CO_ASSERT(co_await s.close(*h), "");

    auto st = co_await s.stat(root + "/sub/big.bin");
    CO_ASSERT(st, "");
    EXPECT_EQ(st->size, data.size());
    EXPECT_TRUE(st->is_regular());

    // Rename, link, attributes.
    CO_ASSERT(co_await s.rename(root + "/sub/big.bin", root + "/sub/moved.bin"), "");
    CO_ASSERT(co_await s.symlink(root + "/sub/moved.bin", root + "/sub/link"), "");
    auto target = co_await s.readlink(root + "/sub/link");
    CO_ASSERT(target, "");
    EXPECT_EQ(*target, root + "/sub/moved.bin");
    auto lst = co_await s.lstat(root + "/sub/link");
    CO_ASSERT(lst, "");
    EXPECT_TRUE(lst->is_symlink());
    SftpAttributes mode;
    mode.permissions = 0640;
    CO_ASSERT(co_await s.setstat(root + "/sub/moved.bin", mode), "");
    auto st2 = co_await s.stat(root + "/sub/link");
    CO_ASSERT(st2, "");
    EXPECT_EQ(*st2->permissions & 07777, 0640u);

    // Directory listing.
    auto list = co_await s.list_directory(root + "/sub");
    CO_ASSERT(list, "");
    std::set<std::string> names;
    for (auto& e : *list) names.insert(e.filename);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "moved.bin", "link"}));

    // Download, pipelined, through the link.
    auto rh = co_await s.open(root + "/sub/link", SFTP_READ);
    CO_ASSERT(rh, "");
    auto r = s.open_reader(*rh);
    std::string back;
    back.reserve(data.size());
    while (true) {
      auto chunk = co_await r->next();
      CO_ASSERT(chunk, chunk.error().message);
      if (!*chunk) break;
      back += **chunk;
    }
    EXPECT_EQ(back.size(), data.size());
    EXPECT_EQ(otl::sha256(back), otl::sha256(data));
    // A plain read at an offset, and at the end.
    auto piece = co_await s.read(*rh, 1000, 10);
    CO_ASSERT(piece && *piece, "");
    EXPECT_EQ(**piece, data.substr(1000, 10));
    auto end = co_await s.read(*rh, data.size(), 10);
    CO_ASSERT(end, "");
    EXPECT_FALSE(*end);
    CO_ASSERT(co_await s.close(*rh), "");

    // Errors carry the server's status.
    auto missing = co_await s.open(root + "/nope", SFTP_READ);
    CO_ASSERT(!(missing), "");
    EXPECT_EQ(missing.error().code, SFTP_NO_SUCH_FILE);
    auto notempty = co_await s.rmdir(root + "/sub");
    EXPECT_FALSE(notempty);

    CO_ASSERT(co_await s.remove(root + "/sub/link"), "");
    CO_ASSERT(co_await s.remove(root + "/sub/moved.bin"), "");
    CO_ASSERT(co_await s.rmdir(root + "/sub"), "");
    auto gone = co_await s.stat(root + "/sub");
    CO_ASSERT(!(gone), "");
    EXPECT_EQ(gone.error().code, SFTP_NO_SUCH_FILE);
  });
}

// A remote-forward runtime as the forwards layer would give: relays by echoing with a prefix.
class EchoListener : public RemoteForwardListener {
 public:
  using RemoteForwardListener::RemoteForwardListener;
  void relay_forwarded_connection(std::shared_ptr<Channel> channel) override {
    ++accepted;
    asio::co_spawn(
        executor,
        [channel]() -> awaitable<void> {
          while (true) {
            auto ev = co_await channel->read();
            if (!ev || ev->kind != ChannelEvent::Kind::data) break;
            auto w = co_await channel->write("echo:" + ev->data);
            if (!w) break;
          }
          co_await channel->close();
        },
        asio::detached);
  }
  asio::any_io_executor executor;
  std::atomic<int> accepted{0};
};

// Blocking loopback client: connects, sends, reads until `expect` bytes or EOF.
std::string tcp_roundtrip(std::uint16_t port, const std::string& send, std::size_t expect) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, send.data(), send.size(), 0);
  std::string got;
  char buf[4096];
  while (got.size() < expect) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// A reader's runs give the file in order, whatever the pipeline: each run holds at least the
// bytes asked for (or all the pieces the reader may hold) unless it is the last or the next
// piece would pass its bound, never more than its bound, and a length that ends inside a
// piece ends the stream there.
TEST_F(EngineTest, SftpReaderRunsGiveTheFileInOrderWithinTheirBounds) {
  otl::test::support::Sshd sshd;
  otl::test::support::TempDir dir("otl-sftp-runs-");
  const std::string data = random_bytes((3u << 20) + 12345);
  const std::string path = (dir.path() / "f.bin").string();
  { std::ofstream(path, std::ios::binary) << data; }
  otl::test::support::chown_to_test_user(dir.path());
  struct Case {
    std::uint32_t chunk, in_flight, ahead;
    std::optional<std::uint64_t> length;
    std::size_t least, most;
  };
  const Case cases[] = {
      {65536, 32, 32, std::nullopt, 512u << 10, 1u << 20},   // as a download reads
      {65536, 32, 32, 1000001, 512u << 10, 1u << 20},        // a length inside a piece
      {255 * 1024, 16, 16, std::nullopt, 512u << 10, 1u << 20},
      {65536, 4, 0, std::nullopt, 1u << 20, 1u << 20},         // asks more than the window holds
      {4096, 8, 8, std::nullopt, 0, 0},                        // one piece at a time
      {65536, 2, 1, 65536 * 3, 65536, 65536 * 2},
  };
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto sftp = co_await (*conn)->open_sftp();
    CO_ASSERT(sftp, sftp.error().message);
    auto& s = **sftp;
    for (const Case& c : cases) {
      const std::string label = "chunk " + std::to_string(c.chunk) + " ahead " + std::to_string(c.ahead) + " least " +
                                std::to_string(c.least) + " length " + std::to_string(c.length.value_or(0));
      auto h = co_await s.open(path, SFTP_READ);
      CO_ASSERT(h, h.error().message);
      auto reader = s.open_reader(*h, 0, c.length, SftpPipeline{c.chunk, c.in_flight, c.ahead});
      std::string back;
      std::vector<std::size_t> runs;
      for (int i = 0; i < 100000; ++i) {
        auto run = co_await reader->next_run(c.most, c.least);
        CO_ASSERT(run, run.error().message << " " << label);
        if (!*run) break;
        CO_ASSERT(!(*run)->empty(), label);
        std::size_t bytes = 0;
        for (const auto& piece : **run) {
          EXPECT_LE(piece.size(), c.chunk) << label;
          bytes += piece.size();
          back += piece;
        }
        EXPECT_LE(bytes, std::max<std::size_t>(c.most, (**run)[0].size())) << label;
        runs.push_back(bytes);
      }
      const std::string want = data.substr(0, c.length.value_or(data.size()));
      EXPECT_EQ(back.size(), want.size()) << label;
      EXPECT_TRUE(back == want) << "bytes out of place: " << label;
      for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        const std::size_t window = std::size_t(c.in_flight + c.ahead) * c.chunk;
        EXPECT_TRUE(runs[i] >= std::min(c.least, window) || runs[i] + c.chunk > c.most)
            << label << ": run " << i << " of " << runs[i];
      }
      reader.reset();
      CO_ASSERT(co_await s.close(*h), label);
    }
  });
}

TEST_F(EngineTest, ForwardedTcpipChannelReachesItsRuntime) {
  otl::test::support::Sshd sshd;
  auto list = std::make_shared<RemoteForwardListenerList>();
  std::uint16_t port = otl::test::support::free_port();
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto runtime = std::make_shared<EchoListener>("127.0.0.1", port);
    runtime->executor = ex;
    {
      std::lock_guard lock(list->mutex);
      list->listeners.push_back(runtime);
    }
    ConnectionOptions options;
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, options, list);
    CO_ASSERT(conn, conn.error().message);
    auto bound = co_await (*conn)->tcpip_forward("127.0.0.1", port);
    CO_ASSERT(bound, bound.error().message);
    EXPECT_EQ(*bound, port);
    // The client thread's answer is read only after its flag says it is written.
    std::string got;
    std::atomic<bool> got_done{false};
    std::thread client([&] {
      got = tcp_roundtrip(port, "ping", 9);
      got_done = true;
    });
    while (!got_done) {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    client.join();
    EXPECT_EQ(got, "echo:ping");
    EXPECT_EQ(runtime->accepted.load(), 1);

    // A stopping runtime refuses new channels: the client sees the connection closed.
    runtime->stopping = true;
    std::string refused;
    std::atomic<bool> refused_done{false};
    std::thread client2([&] {
      refused = tcp_roundtrip(port, "ping", 9);
      refused_done = true;
    });
    while (!refused_done) {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    client2.join();
    EXPECT_EQ(refused, "");
    EXPECT_EQ(runtime->accepted.load(), 1);

    auto cancel = co_await (*conn)->cancel_tcpip_forward("127.0.0.1", port);
    EXPECT_TRUE(cancel) << cancel.error().message;
  });
}

TEST_F(EngineTest, GlobalRequestsInterleavedWithKeepalivesAreNotLost) {
  otl::test::support::Sshd sshd;
  ConnectionOptions opts;
  opts.keepalive_interval = 40ms;  // probes often, between and beside the requests
  opts.keepalive_max = 50;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, opts);
    CO_ASSERT(conn, conn.error().message);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      std::uint16_t port = otl::test::support::free_port();
      auto b = co_await (*conn)->tcpip_forward("127.0.0.1", port);
      CO_ASSERT(b, i << ": " << b.error().message);
      auto c = co_await (*conn)->cancel_tcpip_forward("127.0.0.1", port);
      CO_ASSERT(c, i << ": " << c.error().message);
      asio::steady_timer t(ex, std::chrono::milliseconds(10 * (i % 7)));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE((*conn)->is_closed());
  });
}

// True when something accepts TCP connections at 127.0.0.1:port.
bool listening_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(EngineTest, AFixedPortGrantedAfterItsRequesterGaveUpIsGivenBack) {
  otl::test::support::Sshd sshd;
  ConnectionOptions opts;
  opts.request_timeout = 500ms;
  opts.keepalive_interval = 60s;  // the frozen server must not be declared dead meanwhile
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, opts);
    CO_ASSERT(conn, conn.error().message);
    const std::uint16_t port = otl::test::support::free_port();
    sshd.freeze_sessions();
    auto late = co_await (*conn)->tcpip_forward("127.0.0.1", port);
    sshd.thaw_sessions();
    CO_ASSERT(!late, "answered while frozen");
    EXPECT_EQ(late.error().kind, ErrorKind::timeout);
    // Global requests are answered one at a time and in order: once these two are, the late
    // grant has come in and been given back.
    const std::uint16_t other = otl::test::support::free_port();
    auto b = co_await (*conn)->tcpip_forward("127.0.0.1", other);
    CO_ASSERT(b, b.error().message);
    EXPECT_TRUE(listening_on(other));
    auto c = co_await (*conn)->cancel_tcpip_forward("127.0.0.1", other);
    CO_ASSERT(c, c.error().message);
    EXPECT_FALSE(listening_on(port)) << "the late grant still listens";
    EXPECT_FALSE((*conn)->is_closed());
  });
  sshd.thaw_sessions();
}

// An agent that takes requests and never answers: the relay gives up at the socket's bound,
// answers libssh with a failure and says why, while other connections go on.
TEST_F(EngineTest, ASilentAgentFailsItsAuthenticationWithinTheBound) {
  otl::test::support::Sshd sshd;
  otl::test::support::SshAgent agent;
  ASSERT_TRUE(agent.add(sshd.client_key().private_key));
  otl::test::support::TempDir dir;
  const auto silent_path = dir.path() / "silent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strncpy(ua.sun_path, silent_path.c_str(), sizeof ua.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog, unread
  run_async([&]() -> awaitable<void> {
    auto real = connect_agent(agent.socket().string());
    CO_ASSERT(real, real.error().message);
    auto identities = list_agent_identities(*real);
    ::close(*real);
    CO_ASSERT(identities && !identities->empty(), "no identities");
    auto silent = connect_agent(silent_path.string(), 400ms);
    CO_ASSERT(silent, silent.error().message);
    auto direct = list_agent_identities(*silent);  // asked directly, it fails at the bound too
    CO_ASSERT(!direct, "the silent agent answered");
    EXPECT_EQ(direct.error().kind, ErrorKind::timeout);
    EXPECT_EQ(direct.error().message, "the SSH agent did not answer within 400 ms");
    ::close(*silent);

    silent = connect_agent(silent_path.string(), 400ms);
    CO_ASSERT(silent, silent.error().message);
    AgentRelay relay(*silent, *identities);
    auto library_end = relay.start();
    CO_ASSERT(library_end, library_end.error().message);
    auto ex = co_await asio::this_coro::executor;
    auto stuck = Connection::create(ex, handler(sshd.port()));
    CO_ASSERT(co_await stuck->connect("127.0.0.1", sshd.port()), "");
    auto other = co_await login(sshd);
    CO_ASSERT(other, other.error().message);
    const auto start = std::chrono::steady_clock::now();
    using namespace asio::experimental::awaitable_operators;
    auto [signed_in, out] = co_await (stuck->auth_agent(sshd.user(), *library_end) && exec(**other, "echo on"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(!signed_in || *signed_in != AuthOutcome::success);
    EXPECT_EQ(relay.failure(), "the SSH agent did not answer within 400 ms");
    EXPECT_LT(took, 5s);
    CO_ASSERT(out, out.error().message);
    EXPECT_EQ(out->out, "on\n");
  });
  ::close(listener);
}

// A pin store that takes its time, as a keyring that waits for an unlock prompt.
class SlowPins : public otl::session::PinStore {
 public:
  otl::Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 10s, [this] { return released_; });
    return std::optional<std::string>{};
  }
  otl::Result<void> write(std::string_view, std::string_view, std::string_view) override { return otl::ok(); }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(EngineTest, AHostKeyCheckThatHangsIsBoundedByTheHandshakeLimit) {
  otl::test::support::Sshd sshd;
  auto slow = std::make_shared<SlowPins>();
  set_pin_store(slow);
  ConnectionOptions opts;
  opts.step_timeout = 1500ms;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = Connection::create(ex, handler(sshd.port()), opts);
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await conn->connect("127.0.0.1", sshd.port());
    const auto took = std::chrono::steady_clock::now() - start;
    slow->release();
    CO_ASSERT(!r, "connected");
    EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message;
    EXPECT_LT(took, 5s);
  });
  slow->release();
}

// Every event a command left in the channel is read, even when the deadline has passed by the
// time each read is made: a read that took its event is never dropped for the timer.
TEST_F(EngineTest, ThePumpKeepsEventsThatArriveAsTheDeadlinePasses) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 5; ++round) {
      auto ch = co_await (*conn)->open_session();
      CO_ASSERT(ch, ch.error().message);
      CO_ASSERT(co_await (*ch)->exec("echo last; exit 7"), "");
      // Everything (output, exit, end, close) is queued before the pump starts.
      asio::steady_timer settle(ex, 300ms);
      co_await settle.async_wait(asio::use_awaitable);
      std::string out;
      otl::session::ExecOutputSink sink = [&](std::string_view bytes, bool) {
        out += bytes;
        return otl::session::SinkAnswer::go_on;
      };
      auto r = co_await otl::session::pump_exec_channel(**ch, otl::session::ExecClock::now(), sink);
      EXPECT_FALSE(r.timed_out) << round;
      EXPECT_EQ(out, "last\n") << round;
      EXPECT_EQ(r.exit_code, 7u) << round;
    }
  });
}

TEST_F(EngineTest, PtyShellWindowChangeAndSignals) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_session();
    CO_ASSERT(ch, "");
    PtyRequest pty;
    pty.cols = 100;
    pty.rows = 30;
    CO_ASSERT(co_await (*ch)->request_pty(pty), "");
    CO_ASSERT(co_await (*ch)->shell(), "");
    CO_ASSERT(co_await (*ch)->window_change(132, 43), "");
    CO_ASSERT(co_await (*ch)->write("stty size; exit 5\n"), "");
    auto out = co_await drain(*ch);
    EXPECT_NE(out.out.find("43 132"), std::string::npos) << out.out;
    EXPECT_EQ(out.status, 5u);

    auto sig = co_await exec(**conn, "kill -TERM $$");
    CO_ASSERT(sig, "");
    EXPECT_EQ(sig->signal, "TERM");

    // A refused request.
    auto ch2 = co_await (*conn)->open_session();
    CO_ASSERT(ch2, "");
    auto bad = co_await (*ch2)->subsystem("no-such-subsystem");
    CO_ASSERT(!(bad), "");
    EXPECT_EQ(bad.error().kind, ErrorKind::denied);
  });
}

// Requests on one channel go out one at a time; each goes as soon as the one before it is
// answered, not when the loop next wakes on its own (up to a second later: a terminal's prompt
// came a second after its pty request).
TEST_F(EngineTest, RequestsQueuedOnAChannelGoOutAsTheOneBeforeIsAnswered) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_session();
    CO_ASSERT(ch, "");
    auto channel = *ch;
    auto ex = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    PtyRequest pty;
    pty.cols = 100;
    pty.rows = 30;
    // Each of these is answered (the variables are refused), and nothing else is sent or
    // received meanwhile that would wake the loop.
    asio::co_spawn(ex, channel->request_pty(pty), asio::detached);
    constexpr int kQueued = 5;
    for (int i = 0; i < kQueued; ++i) {
      auto name = "OTL_QUEUED_" + std::to_string(i);
      std::string value = "x";
      asio::co_spawn(ex, channel->set_env(std::move(name), std::move(value)), asio::detached);
    }
    co_await asio::post(ex, asio::use_awaitable);  // every request above is queued before the exec
    CO_ASSERT(co_await channel->exec("stty size"), "");
    auto out = co_await drain(channel);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(out.out.find("30 100"), std::string::npos) << out.out;
    // Held for the loop's own wake, each request after an answered one waited up to a second.
    EXPECT_LT(took, std::chrono::seconds(3));
  });
}

TEST_F(EngineTest, DirectTcpipCarriesDataBothWaysWithEof) {
  otl::test::support::Sshd sshd;
  // A loopback server that sends back what it gets, upper-cased, until EOF.
  otl::test::support::TcpServer upper([](int c) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
      for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
      if (!otl::test::support::send_all(c, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  });
  const std::uint16_t port = upper.port();
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_direct_tcpip("127.0.0.1", port, "127.0.0.1", 0);
    CO_ASSERT(ch, ch.error().message);
    std::string sent(3u << 20, 'a');
    CO_ASSERT(co_await (*ch)->write(sent), "");
    CO_ASSERT(co_await (*ch)->send_eof(), "");
    auto out = co_await drain(*ch);
    EXPECT_EQ(out.out.size(), sent.size());
    EXPECT_EQ(out.out, std::string(3u << 20, 'A'));

    // Refused destination: the open fails with the server's reason.
    auto closed_port = otl::test::support::free_port();
    auto refused = co_await (*conn)->open_direct_tcpip("127.0.0.1", closed_port, "127.0.0.1", 0);
    CO_ASSERT(!(refused), "");
    EXPECT_EQ(refused.error().kind, ErrorKind::refused);
    EXPECT_EQ(refused.error().code, 2u) << refused.error().message;  // connect failed
  });
}

TEST_F(EngineTest, AuthenticationOutcomes) {
  otl::test::support::Sshd sshd;
  otl::test::support::SshAgent agent;
  ASSERT_TRUE(agent.add(sshd.client_key().private_key));
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = Connection::create(ex, handler(sshd.port()));
    CO_ASSERT(co_await conn->connect("127.0.0.1", sshd.port()), "");
    auto wrong = co_await conn->auth_password(sshd.user(), "wrong");
    CO_ASSERT(wrong, wrong.error().message);
    EXPECT_EQ(*wrong, AuthOutcome::denied);
    auto right = co_await conn->auth_password(sshd.user(), sshd.password());
    CO_ASSERT(right, right.error().message);
    EXPECT_EQ(*right, AuthOutcome::success);

    auto conn2 = Connection::create(ex, handler(sshd.port()));
    CO_ASSERT(co_await conn2->connect("127.0.0.1", sshd.port()), "");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::strncpy(ua.sun_path, agent.socket().c_str(), sizeof ua.sun_path - 1);
    CO_ASSERT(::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == 0, "");
    auto viaagent = co_await conn2->auth_agent(sshd.user(), fd);
    CO_ASSERT(viaagent, viaagent.error().message);
    EXPECT_EQ(*viaagent, AuthOutcome::success);
    auto out = co_await exec(*conn2, "id -un");
    CO_ASSERT(out, "");
    EXPECT_EQ(out->out, std::string(sshd.user()) + "\n");
  });
}

TEST_F(EngineTest, CancelledReadCompletesAndTheChannelStaysUsable) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_session();
    CO_ASSERT(ch, "");
    CO_ASSERT(co_await (*ch)->exec("sleep 1; echo late"), "");
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto first = co_await ((*ch)->read() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the read was cancelled
    auto out = co_await drain(*ch);
    EXPECT_EQ(out.out, "late\n");
  });
}

// Batched reads answer what single reads would, in the same order: pieces no larger than asked,
// standard error apart, the exit status before the close, the close last of its batch and
// alone in every later answer.
TEST_F(EngineTest, BatchedReadsKeepTheOrderAndBoundsOfSingleReads) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_session();
    CO_ASSERT(ch, ch.error().message);
    CO_ASSERT(co_await (*ch)->exec("yes 0123456789abcdef | head -c 200000; echo late >&2; exit 7"), "");
    std::string out, err;
    std::optional<std::uint32_t> status;
    std::size_t largest_batch = 0;
    bool closed = false;
    for (int reads = 0; !closed && reads < 100000; ++reads) {
      auto batch = co_await (*ch)->read_some(1000, 16);
      CO_ASSERT(batch, batch.error().message);
      CO_ASSERT(!batch->empty() && batch->size() <= 16, "batch of " + std::to_string(batch->size()));
      largest_batch = std::max(largest_batch, batch->size());
      for (std::size_t i = 0; i < batch->size(); ++i) {
        const auto& ev = (*batch)[i];
        EXPECT_LE(ev.data.size(), 1000u);
        if (ev.kind == ChannelEvent::Kind::data) out += ev.data;
        if (ev.kind == ChannelEvent::Kind::extended_data) err += ev.data;
        if (ev.kind == ChannelEvent::Kind::exit_status) status = ev.exit_status;
        if (ev.kind == ChannelEvent::Kind::closed) {
          EXPECT_EQ(i + 1, batch->size()) << "events after the close";
          closed = true;
        }
      }
    }
    CO_ASSERT(closed, "the channel never closed");
    EXPECT_EQ(out.size(), 200000u);
    std::string expected;
    while (expected.size() < out.size()) expected += "0123456789abcdef\n";
    EXPECT_TRUE(out == expected.substr(0, out.size())) << "bytes out of place";
    EXPECT_EQ(err, "late\n");
    EXPECT_EQ(status, std::optional<std::uint32_t>(7u));
    EXPECT_GT(largest_batch, 1u) << "every answer held a single event";
    auto after = co_await (*ch)->read_some(1000, 16);
    CO_ASSERT(after && after->size() == 1, "");
    EXPECT_EQ(after->front().kind, ChannelEvent::Kind::closed);
  });
}

// A read of everything queued answers, in one hand-off, what single reads would: the same bytes
// in the same order, standard error apart, the exit status (which the server may send while its
// data still waits for the window) and the close last;
// never more data than asked in one answer (a bound below the engine's piece size cuts pieces,
// one above it takes them whole), and a reader that comes late gets many packets in one piece.
TEST_F(EngineTest, ReadingEverythingQueuedJoinsPacketsWithinItsBound) {
  otl::test::support::Sshd sshd;
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_session();
    CO_ASSERT(ch, ch.error().message);
    CO_ASSERT(co_await (*ch)->exec("yes 0123456789abcdef | head -c 1000000; echo late >&2; exit 7"), "");
    // Late, so that the stream has queued (up to the channel's queue bound) before the first read.
    asio::steady_timer late(co_await asio::this_coro::executor, 500ms);
    co_await late.async_wait(asio::use_awaitable);
    constexpr std::size_t kBound = 300000;
    constexpr std::size_t kSmallBound = 100000;
    std::string out, err;
    std::optional<std::uint32_t> status;
    std::size_t largest = 0;
    bool closed = false;
    for (int reads = 0; !closed && reads < 100000; ++reads) {
      const std::size_t bound = reads % 2 == 0 ? kBound : kSmallBound;
      auto batch = co_await (*ch)->read_queued(bound);
      CO_ASSERT(batch, batch.error().message);
      CO_ASSERT(!batch->empty(), "an empty answer");
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < batch->size(); ++i) {
        const auto& ev = (*batch)[i];
        bytes += ev.data.size();
        largest = std::max(largest, ev.data.size());
        if (ev.kind == ChannelEvent::Kind::data) out += ev.data;
        if (ev.kind == ChannelEvent::Kind::extended_data) err += ev.data;
        if (ev.kind == ChannelEvent::Kind::exit_status) status = ev.exit_status;
        if (ev.kind == ChannelEvent::Kind::closed) {
          EXPECT_EQ(i + 1, batch->size()) << "events after the close";
          closed = true;
        }
      }
      EXPECT_LE(bytes, bound);
    }
    CO_ASSERT(closed, "the channel never closed");
    std::string expected;
    while (expected.size() < 1000000) expected += "0123456789abcdef\n";
    EXPECT_EQ(out.size(), 1000000u);
    EXPECT_TRUE(out == expected.substr(0, 1000000)) << "bytes out of place";
    EXPECT_EQ(err, "late\n");
    EXPECT_EQ(status, std::optional<std::uint32_t>(7u));
    EXPECT_GE(largest, 200000u) << "a late reader never got many packets in one piece";
    auto after = co_await (*ch)->read_queued(kBound);
    CO_ASSERT(after && after->size() == 1, "");
    EXPECT_EQ(after->front().kind, ChannelEvent::Kind::closed);
  });
}

// A stream read in small pieces against a full channel queue: every byte arrives, in order, and
// the end of the stream (exit status, close) only after the last of them.
TEST_F(EngineTest, LargeStreamReadInSmallPiecesArrivesWhole) {
  otl::test::support::Sshd sshd;
  // 64-byte lines, so byte i of the stream is kLine[i % 64].
  static const std::string kLine = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\n";
  auto pattern = [](std::uint64_t bytes) {
    return "yes '" + kLine.substr(0, 63) + "' | head -c " + std::to_string(bytes);
  };
  // Reads the channel to its end in `piece`-byte reads, checking every byte against the pattern.
  auto read_all = [](std::shared_ptr<Channel> ch, std::uint64_t offset, std::size_t piece) -> awaitable<Output> {
    Output o;
    std::uint64_t at = offset;
    std::uint64_t wrong = 0;
    while (true) {
      auto ev = co_await ch->read(piece);
      if (!ev) break;
      if (ev->kind == ChannelEvent::Kind::data) {
        for (char b : ev->data) {
          if (b != kLine[at % 64]) ++wrong;
          ++at;
        }
      }
      if (ev->kind == ChannelEvent::Kind::extended_data) o.err += ev->data;
      if (ev->kind == ChannelEvent::Kind::exit_status) {
        EXPECT_FALSE(o.status) << "a second exit status";
        o.status = ev->exit_status;
      }
      if (ev->kind == ChannelEvent::Kind::closed) break;
    }
    EXPECT_EQ(wrong, 0u) << "bytes out of place";
    o.out = std::to_string(at - offset);
    co_return o;
  };
  run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    CO_ASSERT(conn, conn.error().message);

    // 768 MiB in 8 KiB reads: the peer outruns the reader all the way.
    {
      constexpr std::uint64_t kTotal = 768ull << 20;
      auto ch = co_await (*conn)->open_session();
      CO_ASSERT(ch, ch.error().message);
      CO_ASSERT(co_await (*ch)->exec(pattern(kTotal)), "");
      auto o = co_await read_all(*ch, 0, 8192);
      EXPECT_EQ(o.out, std::to_string(kTotal));
      EXPECT_EQ(o.status, std::optional<std::uint32_t>(0u)) << o.err;
    }

    // The peer ends the stream while the reader is starved: with a 64 KiB queue, the 1 MiB fits
    // in the first window, so the command writes it all and exits (a second channel waits for
    // that) and the end-of-file and close arrive while most of it is still held back.
    auto small = co_await login(sshd, HostKeyPolicy::tofu, [] {
      ConnectionOptions o;
      o.channel_queue_bytes = 64 * 1024;
      return o;
    }());
    CO_ASSERT(small, small.error().message);
    {
      constexpr std::uint64_t kTotal = 1ull << 20;
      std::string marker = "$HOME/.otl-engine-starved-" + std::to_string(::getpid());
      auto ch = co_await (*small)->open_session();
      CO_ASSERT(ch, ch.error().message);
      CO_ASSERT(co_await (*ch)->exec(pattern(kTotal) + "; touch " + marker), "");
      auto first = co_await (*ch)->read(8192);
      CO_ASSERT(first && first->kind == ChannelEvent::Kind::data, "");
      std::uint64_t got = first->data.size();
      for (std::size_t i = 0; i < first->data.size(); ++i) {
        if (first->data[i] != kLine[i % 64]) {
          ADD_FAILURE() << "first piece out of place at " << i;
          break;
        }
      }
      auto wait = co_await wait_for_marker(**small, marker);
      CO_ASSERT(wait, "");
      EXPECT_EQ(wait->status, std::optional<std::uint32_t>(0u)) << "the writer did not finish";
      auto o = co_await read_all(*ch, got, 8192);
      EXPECT_EQ(std::to_string(got + std::stoull(o.out)), std::to_string(kTotal));
      EXPECT_EQ(o.status, std::optional<std::uint32_t>(0u)) << o.err;
    }
  });
}

// Packets that alternate between stdout and stderr cannot be joined, so the queue is bounded in
// pieces as well as in bytes: a reader that comes back after the command has written thousands
// of one-byte packets finds at most the bound queued, and then every byte of both streams.
TEST_F(EngineTest, AlternatingStreamsQueueAtMostThePieceBound) {
  otl::test::support::Sshd sshd;
  constexpr std::size_t kPieces = 64;
  constexpr int kPairs = 3000;
  run_async([&]() -> awaitable<void> {
    ConnectionOptions options;
    options.channel_queue_pieces = kPieces;
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, options);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_session();
    CO_ASSERT(ch, ch.error().message);
    // A short pause after each pair, so the server sends most bytes as packets of their own.
    std::string writer = "perl -e 'for (1.." + std::to_string(kPairs) +
                         ") { syswrite STDOUT, \"o\"; syswrite STDERR, \"e\"; select(undef, undef, undef, 0.0001) }'";
    CO_ASSERT(co_await run_writer(**conn, **ch, std::move(writer), "pieces"), "");
    std::string out, err;
    bool closed = false;
    for (int reads = 0; !closed && reads < 100000; ++reads) {
      // Pieces are never cut here: one event is one queued piece.
      auto batch = co_await (*ch)->read_some(1 << 20, SIZE_MAX);
      CO_ASSERT(batch, batch.error().message);
      EXPECT_LE(batch->size(), kPieces) << "answer " << reads;
      for (const auto& ev : *batch) {
        if (ev.kind == ChannelEvent::Kind::data) out += ev.data;
        if (ev.kind == ChannelEvent::Kind::extended_data) err += ev.data;
        if (ev.kind == ChannelEvent::Kind::closed) closed = true;
      }
    }
    CO_ASSERT(closed, "the channel never closed");
    EXPECT_EQ(out, std::string(kPairs, 'o'));
    EXPECT_EQ(err, std::string(kPairs, 'e'));
  });
}

// A bulk stream's pieces are sized in full up front; once the stream turns to small packets
// between stdout and stderr, only one piece may still hold room it does not fill.
TEST_F(EngineTest, SmallPiecesAfterABulkStreamHoldNoBulkRoom) {
  otl::test::support::Sshd sshd;
  constexpr int kPairs = 200;
  constexpr std::size_t kBulk = 1 << 20;
  run_async([&]() -> awaitable<void> {
    ConnectionOptions options;
    options.channel_queue_bytes = 4 << 20;  // the whole output stays queued while nobody reads
    auto conn = co_await login(sshd, HostKeyPolicy::tofu, options);
    CO_ASSERT(conn, conn.error().message);
    auto ch = co_await (*conn)->open_session();
    CO_ASSERT(ch, ch.error().message);
    std::string writer = "perl -e 'syswrite STDOUT, \"b\" x " + std::to_string(kBulk) + "; for (1.." +
                         std::to_string(kPairs) +
                         ") { syswrite STDOUT, \"o\"; syswrite STDERR, \"e\"; select(undef, undef, undef, 0.0001) }'";
    CO_ASSERT(co_await run_writer(**conn, **ch, std::move(writer), "bulk"), "");
    std::string out, err;
    std::size_t small_room = 0;  // capacity of the pieces that hold the small packets
    bool closed = false;
    for (int reads = 0; !closed && reads < 100000; ++reads) {
      auto batch = co_await (*ch)->read_some(1 << 20, SIZE_MAX);  // pieces moved over whole
      CO_ASSERT(batch, batch.error().message);
      for (const auto& ev : *batch) {
        if (ev.kind == ChannelEvent::Kind::data) {
          out += ev.data;
          if (ev.data.size() < 1024) small_room += ev.data.capacity();
        }
        if (ev.kind == ChannelEvent::Kind::extended_data) err += ev.data;
        if (ev.kind == ChannelEvent::Kind::closed) closed = true;
      }
    }
    CO_ASSERT(closed, "the channel never closed");
    EXPECT_EQ(out, std::string(kBulk, 'b') + std::string(kPairs, 'o'));
    EXPECT_EQ(err, std::string(kPairs, 'e'));
    EXPECT_LE(small_room, 300u * 1024) << "small pieces kept a bulk piece's room";
  });
}

}  // namespace
