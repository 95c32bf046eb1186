// Keystroke-to-echo latency of a remote terminal, through the dispatcher as the page calls it:
// each sample is one `terminal_write` of one byte until that byte comes back on `onData`, while
// a second terminal on the same session streams bulk output the whole time.
// Usage: otl_terminal_bench terminal-echo
// The last line printed is "terminal-echo: p50 <ms> p99 <ms>".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/core/program.hpp"
#include "otl/test/app_calls.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace {

namespace support = otl::test::support;
namespace bench = otl::bench;
using Clock = std::chrono::steady_clock;
using otl::json::Json;
using namespace std::chrono_literals;

constexpr int kWarmUp = 200;
constexpr int kSamples = 2000;

// The page: counts the bytes of each channel and keeps those of the echo terminal.
class Page : public otl::ChannelSink {
 public:
  explicit Page(std::uint32_t kept) : kept_(kept) {}
  bool send(std::uint32_t id, otl::ChannelMessage message) override {
    std::lock_guard lock(m_);
    if (message.kind == otl::ChannelMessage::Kind::bytes) {
      bytes_[id] += message.data.size();
      if (id == kept_) text_ += message.data;
    }
    cv_.notify_all();
    return true;
  }
  std::size_t bytes(std::uint32_t id) {
    std::lock_guard lock(m_);
    return bytes_[id];
  }
  // Waits (bounded) until the channel has more than `n` bytes.
  void wait_more(std::uint32_t id, std::size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, bound, [&] { return bytes_[id] > n; })) throw std::runtime_error("no echo in time");
  }
  void wait_text(const std::string& text, std::chrono::milliseconds bound = 30s) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, bound, [&] { return text_.find(text) != std::string::npos; })) {
      throw std::runtime_error("the shell never printed " + text);
    }
  }

 private:
  std::uint32_t kept_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::size_t> bytes_;
  std::string text_;
};

struct Bench {
  support::Sshd sshd;
  support::TempDir data{"otl-bench-data-"};
  support::AppCalls app;
  std::shared_ptr<Page> page = std::make_shared<Page>(1);

  Bench() { bench::set_up(app, data.path() / "data"); }
  std::shared_ptr<support::CallWaiter> fire(const std::string& command, const Json& args) {
    return bench::start(app, command, args.dump(), page);
  }
  Json call(const std::string& command, const Json& args) {
    auto settled = fire(command, args);
    return Json::parse(bench::result_text(*settled, command, 60s));
  }
};

int terminal_echo() {
  Bench b;
  const auto id = b.call("ssh_connect", support::connect_args(b.sshd)).get<std::string>();
  auto open = [&](std::uint32_t data, std::uint32_t control) {
    return b.call("terminal_open", {{"connectionId", id},
                                    {"cols", 120},
                                    {"rows", 40},
                                    {"onData", "__CHANNEL__:" + std::to_string(data)},
                                    {"onControl", "__CHANNEL__:" + std::to_string(control)}})["terminalId"]
        .get<std::string>();
  };
  const auto echo = open(1, 2);
  const auto bulk = open(3, 4);
  // The echo comes back from a program reading the terminal raw, as an editor's would.
  b.call("terminal_write", {{"terminalId", echo}, {"data", "stty raw -echo; printf 'RE%sY' AD; exec cat\n"}});
  b.page->wait_text("READY");
  b.call("terminal_write", {{"terminalId", bulk}, {"data", "exec yes 'bulk output of the second terminal'\n"}});
  b.page->wait_more(3, 1 << 20);

  std::vector<double> ms;
  ms.reserve(kSamples);
  for (int i = 0; i < kWarmUp + kSamples; ++i) {
    const auto before = b.page->bytes(1);
    const auto t = Clock::now();
    auto settled = b.fire("terminal_write", {{"terminalId", echo}, {"data", "x"}});
    b.page->wait_more(1, before);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    (void)bench::result_text(*settled, "terminal_write", 10s);
    if (i >= kWarmUp) ms.push_back(took);
  }
  const auto streamed = b.page->bytes(3);
  b.call("terminal_close_all", Json::object());
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
  std::printf("bulk terminal streamed %.1f MB meanwhile\n", streamed / 1e6);
  std::printf("terminal-echo: p50 %.2f p99 %.2f\n", pct(0.50), pct(0.99));
  return 0;
}

int run_bench(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string name = argc > 1 ? argv[1] : "";
  try {
    if (name == "terminal-echo") return terminal_echo();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s terminal-echo\n", argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  otl::begin_program();
  return otl::end_program(run_bench(argc, argv));
}
