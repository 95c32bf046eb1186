// Whole-command benchmarks of the SSH engine against OpenSSH's own tools on one test host.
// Usage: otl_ssh_bench <sftp-get|sftp-put|forward-up|forward-down|echo-latency|echo-latency-tunnel>
// The last line printed is "<name>: ours <figure>, openssh <figure>, ratio <ours/openssh>"
// (throughput in MB/s), or "echo-latency: p50 <ms> p99 <ms>" (and the same for echo-latency-tunnel).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "bench_stream.hpp"
#include "otl/core/program.hpp"
#include "otl/session/host_key_pin.hpp"
#include "otl/ssh/client_handler.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/ssh/sftp.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/tcp.hpp"
#include "otl/test/support.hpp"

using namespace otl::ssh;
using namespace std::chrono_literals;
using asio::awaitable;
using otl::bench::Clock;
using otl::bench::mbps;
using otl::bench::report;
using otl::bench::seconds_since;

namespace {

// 512 * 1048576 = 536870912 bytes, a whole number of the 1 MiB blocks that make_file() writes, so
// the file on disk has exactly this size and sftp_bench() can compare its downloaded total with
// it.
constexpr std::uint64_t kFileBytes = 512ull << 20;
constexpr std::uint64_t kStreamBytes = 1ull << 30;

// Connects, imports the test host's client key and authenticates, throwing at the first step that
// fails, so a caller gets a connection that is ready for channels. The host key check uses the
// trust-on-first-use policy; each caller installs a fresh in-memory pin store before it gets here.
awaitable<std::shared_ptr<Connection>> login(const otl::test::support::Sshd& sshd) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = Connection::create(
      ex, std::make_shared<SshClientHandler>(otl::session::host_key_pin_hook(
              otl::session::new_host_key_check("127.0.0.1", sshd.port(), otl::session::HostKeyPolicy::tofu))));
  auto c = co_await conn->connect("127.0.0.1", sshd.port());
  if (!c) throw std::runtime_error("connect: " + c.error().message);
  std::ifstream in(sshd.client_key().private_key);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto key = PrivateKey::import(text, "");
  if (!key) throw std::runtime_error("key");
  auto a = co_await conn->auth_publickey(sshd.user(), *key);
  // Two different failures end the run here: the request itself failed (no value), or the server
  // answered with something other than success.
  if (!a || *a != AuthOutcome::success) throw std::runtime_error("auth");
  co_return conn;
}

void make_file(const std::filesystem::path& p, std::uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  // The shifted term keeps the pattern from repeating every 256 bytes, as i * 131 alone would in
  // its low byte. For i = 1000: 131000 is 0x1FFB8, 1000 >> 7 is 7, the XOR gives 0x1FFBF and the
  // byte stored is 0xBF.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
  // Whole blocks are written, so a size that is not a multiple of 1 MiB is rounded up: 1.5 MiB
  // would give a file of 2 MiB.
  for (std::uint64_t n = 0; n < bytes; n += block.size()) out.write(block.data(), block.size());
}

// Runs one sftp command from a batch file and returns the seconds the whole process took, its
// start and login included.
double openssh_sftp(const otl::test::support::Sshd& sshd, const std::string& batch) {
  auto dir = otl::test::support::TempDir("otl-bench-batch-");
  auto bf = dir / "batch";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // batch file before sftp opens it.
  std::ofstream(bf) << batch << "\n";
  std::vector<std::string> argv = {"sftp", "-q", "-b", bf.string(), "-P", std::to_string(sshd.port())};
  for (auto& o : otl::bench::openssh_options(sshd)) argv.push_back(o);
  argv.push_back(sshd.user() + "@127.0.0.1");
  auto t = Clock::now();
  auto r = otl::test::support::run_command(argv);
  double s = seconds_since(t);
  // In batch mode sftp gives up with a non-zero status when a get or put fails, so this check also
  // catches a failed transfer, not just a failed login.
  if (r.status != 0) throw std::runtime_error("sftp failed: " + r.output);
  return s;
}

// Makes the source file once and moves it twice, first with our engine and then with sftp. Both
// ends are temporary directories on this machine; `get` decides which of them holds the source.
int sftp_bench(bool get) {
  otl::session::set_pin_store(std::make_shared<otl::test::support::MemoryPinStore>());
  otl::test::support::Sshd sshd;
  otl::test::support::TempDir remote("otl-bench-remote-");
  otl::test::support::TempDir local("otl-bench-local-");
  // The server side works as the test user, who must be able to create big.bin in this directory
  // for an upload; for a download the file itself is handed over as well.
  otl::test::support::chown_to_test_user(remote.path());
  auto remote_file = remote / "big.bin";
  auto local_file = local / "big.bin";
  if (get) {
    make_file(remote_file, kFileBytes);
    otl::test::support::chown_to_test_user(remote_file);
  } else {
    make_file(local_file, kFileBytes);
  }
  double ours = 0;
  otl::test::support::run_async([&]() -> awaitable<void> {
    auto conn = co_await login(sshd);
    auto sftp = co_await conn->open_sftp();
    if (!sftp) throw std::runtime_error("sftp: " + sftp.error().message);
    auto& s = **sftp;
    // The clock starts after login and after the SFTP channel is open, so our figure covers
    // opening the file, the transfer and closing the handle.
    auto t = Clock::now();
    if (get) {
      auto h = co_await s.open(remote_file.string(), SFTP_READ);
      if (!h) throw std::runtime_error("open");
      std::FILE* out = std::fopen(local_file.c_str(), "wb");
      auto r = s.open_reader(*h);
      std::uint64_t total = 0;
      while (true) {
        // next() has three outcomes: no value is an error, a value that holds nothing is the end
        // of the file, and anything else is a chunk to write out.
        auto chunk = co_await r->next();
        if (!chunk) throw std::runtime_error("read: " + chunk.error().message);
        if (!*chunk) break;
        std::fwrite((*chunk)->data(), 1, (*chunk)->size(), out);
        total += (*chunk)->size();
      }
      std::fclose(out);
      (void)co_await s.close(*h);
      // The speed is worked out from kFileBytes, not from the bytes counted, so a shorter download
      // has to fail here or it would be reported as a fast one.
      if (total != kFileBytes) throw std::runtime_error("short download");
    } else {
      auto h = co_await s.open(remote_file.string(), SFTP_WRITE | SFTP_CREAT | SFTP_TRUNC);
      if (!h) throw std::runtime_error("open");
      std::FILE* in = std::fopen(local_file.c_str(), "rb");
      auto w = s.open_writer(*h);
      std::string buf(255 * 1024, '\0');
      while (true) {
        auto n = std::fread(buf.data(), 1, buf.size(), in);
        if (n == 0) break;
        // The last read is short: 536870912 bytes are 2056 full buffers of 261120 and a rest of
        // 8192. Cutting to n keeps what the previous read left in the buffer out of the file.
        auto r = co_await w->write(buf.substr(0, n));
        if (!r) throw std::runtime_error("write: " + r.error().message);
      }
      std::fclose(in);
      // Errors that show up only when the writer completes are caught here. This wait comes before
      // the clock is read, so it counts in the upload's time.
      auto f = co_await w->finish();
      if (!f) throw std::runtime_error("finish: " + f.error().message);
      (void)co_await s.close(*h);
    }
    ours = mbps(kFileBytes, seconds_since(t));
    co_await conn->disconnect("bench done");
  });
  // Drops the copy our run produced, so sftp also creates its target anew instead of overwriting a
  // file.
  std::filesystem::remove(get ? local_file : remote_file);
  double theirs_s = get ? openssh_sftp(sshd, "get " + remote_file.string() + " " + local_file.string())
                        : openssh_sftp(sshd, "put " + local_file.string() + " " + remote_file.string());
  report(get ? "sftp-get" : "sftp-put", ours, mbps(kFileBytes, theirs_s));
  return 0;
}

using otl::test::support::connect_loopback;
using otl::test::support::TcpServer;

// Our local forward: one accepted connection relayed over a direct-tcpip channel.
awaitable<void> relay(asio::ip::tcp::socket sock, std::shared_ptr<Channel> ch) {
  auto ex = co_await asio::this_coro::executor;
  // The sending loop below is detached and may still be waiting in a read when relay() returns;
  // shared ownership keeps the socket alive until both directions have let go of it.
  auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
  std::atomic<int> done{0};
  asio::co_spawn(
      ex,
      [shared, ch]() -> awaitable<void> {
        std::string buf(256 * 1024, '\0');
        while (true) {
          std::error_code ec;
          auto n = co_await shared->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          // With redirect_error the client's end of sending arrives as an error code, not an
          // exception, so it leaves the loop normally and goes on to send_eof(), which passes the
          // end on to the far side.
          if (ec || n == 0) break;
          auto w = co_await ch->write(buf.substr(0, n));
          if (!w) break;
        }
        (void)co_await ch->send_eof();
      },
      asio::detached);
  // The engine writes to the socket itself while it keeps up (the socket went to it with the
  // open); what it hands over here is written before the next read lets it write again.
  for (bool more = true; more;) {
    auto events = co_await ch->read_queued(1 << 20, true);
    if (!events) break;
    for (auto& ev : *events) {
      // Events are handled in order, so data queued ahead of the end in the same batch has already
      // been written to the socket when the loop stops.
      if (ev.kind == ChannelEvent::Kind::closed || ev.kind == ChannelEvent::Kind::eof) {
        more = false;
        break;
      }
      if (ev.kind != ChannelEvent::Kind::data) continue;
      std::error_code ec;
      co_await asio::async_write(*shared, asio::buffer(ev.data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        more = false;
        break;
      }
    }
  }
  std::error_code ec;
  // Closes just the sending half: a client reading to the end sees it, while the other direction
  // can still finish. The error code overload is used because the peer may already be gone.
  shared->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_await ch->close();
}

int forward_bench(bool up) {
  otl::session::set_pin_store(std::make_shared<otl::test::support::MemoryPinStore>());
  otl::test::support::Sshd sshd;
  // The far end of the forward: a sink (reads to EOF) or a source (writes the bytes, closes).
  TcpServer far(up ? TcpServer::sink() : TcpServer::stream(kStreamBytes));
  double ours_s = 0;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens from its construction on, so a
    // client that connects before async_accept() runs waits in the backlog instead of being
    // refused.
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t lport = acc.local_endpoint().port();
    // The client blocks, and this thread is taken by io.run(), so it needs a thread of its own.
    // The sleep comes before stream_through() and is not part of the seconds that call returns.
    std::thread client([&] {
      std::this_thread::sleep_for(1500ms);  // the connection is up by then
      ours_s = otl::bench::stream_through(lport, up, kStreamBytes);
    });
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto conn = co_await login(sshd);
          auto sock = co_await acc.async_accept(asio::use_awaitable);
          sock.set_option(asio::ip::tcp::no_delay(true));
          // The engine gets the raw descriptor while `sock` keeps ownership. Moving `sock` into
          // relay() afterwards does not change the descriptor, so the number handed over here
          // stays valid.
          auto ch = co_await conn->open_direct_tcpip("127.0.0.1", far.port(), "127.0.0.1", 0, std::nullopt,
                                                     std::string(), sock.native_handle(), nullptr);
          if (!ch) throw std::runtime_error("direct-tcpip: " + ch.error().message);
          co_await relay(std::move(sock), *ch);
          co_await conn->disconnect("bench done");
        },
        asio::detached);
    io.run();
    // ours_s is written by the client thread; the join has to come before it is read for the
    // report.
    client.join();
  }
  // OpenSSH: ssh -N -L through the same host.
  std::uint16_t lport = otl::test::support::free_port();
  std::vector<std::string> argv = {"ssh", "-N", "-p", std::to_string(sshd.port()), "-L",
                                   std::to_string(lport) + ":127.0.0.1:" + std::to_string(far.port())};
  for (auto& o : otl::bench::openssh_options(sshd)) argv.push_back(o);
  argv.push_back(sshd.user() + "@127.0.0.1");
  pid_t pid = otl::test::support::spawn_process(argv);
  if (!otl::test::support::wait_for_port(lport, 10s)) throw std::runtime_error("ssh -L did not listen");
  // (wait_for_port's probe connection is forwarded too; the far end serves it and goes on.)
  double theirs_s = otl::bench::stream_through(lport, up, kStreamBytes);
  otl::test::support::stop_process(pid);
  report(up ? "forward-up" : "forward-down", mbps(kStreamBytes, ours_s), mbps(kStreamBytes, theirs_s));
  return 0;
}

// Keystroke-sized echoes through `cat` on a session channel while bulk data flows on the same
// connection: SFTP downloads of a 512 MiB file again and again (echo-latency), or a stream from
// a loopback far end through a direct-tcpip channel, read as a forward relay reads it
// (echo-latency-tunnel).
int echo_latency(bool tunnel) {
  otl::session::set_pin_store(std::make_shared<otl::test::support::MemoryPinStore>());
  otl::test::support::Sshd sshd;
  otl::test::support::TempDir remote("otl-bench-remote-");
  otl::test::support::chown_to_test_user(remote.path());
  auto remote_file = remote / "big.bin";
  if (!tunnel) {
    make_file(remote_file, kFileBytes);
    otl::test::support::chown_to_test_user(remote_file);
  }
  // 64 GiB is about 68.7 GB, which would have to flow at more than 13 GB/s to run out within five
  // seconds, so the load lasts through the samples. Without `tunnel` nothing connects to this
  // server.
  TcpServer source(TcpServer::stream(64ull << 30));
  std::vector<double> ms;
  otl::test::support::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await login(sshd);
    auto sftp = co_await conn->open_sftp();
    if (!sftp) throw std::runtime_error("sftp");
    auto echo = co_await conn->open_session();
    if (!echo) throw std::runtime_error("session");
    // No terminal is requested for this channel, so each byte sent comes back once, as the output
    // of `cat`, without a second echo from a terminal.
    if (!co_await (*echo)->exec("cat")) throw std::runtime_error("exec");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bulk{0};
    // The tunnel's bulk data goes where a forward's goes: to a local socket that the engine writes
    // to itself while it keeps up (the relay below writes what it hands over), drained here.
    struct Pair {
      explicit Pair(asio::any_io_executor ex) : near(ex), far_end(ex) {}
      asio::local::stream_protocol::socket near, far_end;
    };
    auto pair = std::make_shared<Pair>(ex);
    if (tunnel) {
      // Whatever is written to `near`, by the engine or by the loop below, comes out at `far_end`,
      // where the second loop reads and counts it.
      asio::local::connect_pair(pair->near, pair->far_end);
      auto ch = co_await conn->open_direct_tcpip("127.0.0.1", source.port(), "127.0.0.1", 0, std::nullopt,
                                                 std::string(), pair->near.native_handle(), nullptr);
      if (!ch) throw std::runtime_error("direct-tcpip: " + ch.error().message);
      asio::co_spawn(
          ex,
          [&stop, pair, c = *ch]() -> awaitable<void> {
            while (!stop) {
              auto events = co_await c->read_queued(256 * 1024, true);
              if (!events) co_return;
              for (auto& e : *events) {
                if (e.kind == ChannelEvent::Kind::closed || e.kind == ChannelEvent::Kind::eof) co_return;
                std::error_code ec;
                co_await asio::async_write(pair->near, asio::buffer(e.data), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
              }
            }
            c->close_now();
          },
          asio::detached);
      asio::co_spawn(
          ex,
          [&bulk, pair]() -> awaitable<void> {
            std::string buf(256 * 1024, '\0');
            for (;;) {
              std::error_code ec;
              // This read keeps the pair from filling up. Without it, writes to `near` would stall
              // once the socket buffers were full, and the bulk load would stop during the
              // samples. Closing the sockets at the end makes it fail and ends the loop.
              auto n = co_await pair->far_end.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
              if (ec) co_return;
              bulk += n;
            }
          },
          asio::detached);
    }
    // The bulk transfer: SFTP downloads of the 512 MiB file, again and again, on the same connection.
    if (!tunnel) asio::co_spawn(
        ex,
        [&, s = *sftp]() -> awaitable<void> {
          while (!stop) {
            auto h = co_await s->open(remote_file.string(), SFTP_READ);
            if (!h) co_return;
            auto r = s->open_reader(*h);
            // Leaves at the end of the file, on a read error or on `stop`; the handle is closed in
            // each case, and the outer loop then opens the file again unless `stop` is set.
            while (!stop) {
              auto c = co_await r->next();
              if (!c || !*c) break;
              bulk += (*c)->size();
            }
            (void)co_await s->close(*h);
          }
        },
        asio::detached);
    // Gives the bulk transfer half a second to get going, so that the first samples are already
    // taken under load.
    asio::steady_timer warm(ex, 500ms);
    co_await warm.async_wait(asio::use_awaitable);
    // One byte is in flight at a time, so the next data event is taken as the echo of the byte
    // just written. A failure ends the sampling early and keeps the samples collected so far.
    for (int i = 0; i < 2000; ++i) {
      auto t = Clock::now();
      if (!co_await (*echo)->write("x")) break;
      auto ev = co_await (*echo)->read();
      if (!ev || ev->kind != ChannelEvent::Kind::data) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      // The pause starts after the sample is stored, so it spaces out the keystrokes without
      // adding to their latency.
      asio::steady_timer gap(ex, 2ms);
      co_await gap.async_wait(asio::use_awaitable);
    }
    // Set before the disconnect, so the bulk loops can leave at their next check. The total
    // printed below also includes what flowed during the warm-up.
    stop = true;
    std::printf("bulk transfer during the test: %.1f MB\n", bulk.load() / 1e6);
    co_await conn->disconnect("bench done");
    std::error_code ignored;
    pair->near.close(ignored);
    pair->far_end.close(ignored);
  });
  // Refuses to give percentiles from a handful of samples, and keeps pct() from an empty list,
  // where size() - 1 would wrap around.
  if (ms.size() < 100) throw std::runtime_error("echo failed");
  std::sort(ms.begin(), ms.end());
  // Needs the sorted list; the index is rounded down. With 2000 samples p50 is index 999 (from
  // 999.5) and p99 is index 1979 (from 1979.01).
  auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
  std::printf("%s: p50 %.2f p99 %.2f\n", tunnel ? "echo-latency-tunnel" : "echo-latency", pct(0.50), pct(0.99));
  return 0;
}

}  // namespace

int run_bench(int argc, char** argv) {
  // Line buffering makes each line appear as soon as it is printed, even when standard output is a
  // pipe; it has to be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string name = argc > 1 ? argv[1] : "";
  try {
    if (name == "sftp-get") return sftp_bench(true);
    if (name == "sftp-put") return sftp_bench(false);
    if (name == "forward-up") return forward_bench(true);
    if (name == "forward-down") return forward_bench(false);
    if (name == "echo-latency") return echo_latency(false);
    if (name == "echo-latency-tunnel") return echo_latency(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
  // Reached when no name matched, or none was given. Exit status 2 tells wrong usage from a
  // benchmark that failed, which returns 1.
  std::fprintf(stderr, "usage: %s sftp-get|sftp-put|forward-up|forward-down|echo-latency|echo-latency-tunnel\n", argv[0]);
  return 2;
}

int main(int argc, char** argv) {
  otl::begin_program();
  // run_bench() has returned before end_program() is called, so the test host and temporary
  // directories it created as locals are already gone by then.
  return otl::end_program(run_bench(argc, argv));
}
