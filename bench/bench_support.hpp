#pragma once
// What the command-level benchmarks share: the program's App through the test support's
// `AppCalls`, calls that throw on any failure, and the large pattern files they move.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "otl/test/app_calls.hpp"

namespace otl::bench {

namespace support = otl::test::support;

inline void set_up(support::AppCalls& app, const std::filesystem::path& data_dir) {
  auto r = app.set_up(data_dir);
  if (!r.ok()) throw std::runtime_error("setup: " + r.error());
}

// Starts one call with its arguments as JSON text; throws when no command has the name.
inline std::shared_ptr<support::CallWaiter> start(app::App& app, const std::string& command, std::string body,
                                                  std::shared_ptr<ChannelSink> channels = nullptr) {
  auto call = support::start_call(app, command, std::move(body), std::move(channels));
  if (!call) throw std::runtime_error("no command " + command);
  return call;
}
inline std::shared_ptr<support::CallWaiter> start(support::AppCalls& app, const std::string& command, std::string body,
                                                  std::shared_ptr<ChannelSink> channels = nullptr) {
  return start(app.app, command, std::move(body), std::move(channels));
}

// The settlement of a started call; throws when it failed or did not settle within `bound`.
inline std::string result_text(support::CallWaiter& call, const std::string& command,
                               std::chrono::milliseconds bound = std::chrono::minutes(10)) {
  // Moved, not copied: the copies of a large answer in freshly mapped pages would be timed as
  // the command's.
  auto settled = call.take_for(bound);
  if (!settled) throw std::runtime_error(command + " never settled");
  if (!settled->resolved) throw std::runtime_error(command + " failed: " + settled->text.substr(0, 300));
  return std::move(settled->text);
}

// One call to its end; answers the result's JSON text.
inline std::string call_text(app::App& app, const std::string& command, std::string body,
                             std::shared_ptr<ChannelSink> channels = nullptr) {
  auto call = start(app, command, std::move(body), std::move(channels));
  return result_text(*call, command);
}
inline std::string call_text(support::AppCalls& app, const std::string& command, std::string body,
                             std::shared_ptr<ChannelSink> channels = nullptr) {
  return call_text(app.app, command, std::move(body), std::move(channels));
}

// CPU seconds this process has used so far, all of it and that of the connections' I/O threads
// ("otl-ssh"): on a shared machine the time a transfer costs the program moves far less with
// the load than its wall-clock time does.
struct CpuUse {
  double process = 0;
  double io_threads = 0;
};

inline CpuUse cpu_now() {
  CpuUse u;
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  u.process = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
              static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.compare(open + 1, close - open - 1, "otl-ssh") != 0) continue;
    // Fields after the name: state is the 3rd of the line, utime and stime the 14th and 15th.
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(line.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) == 2) {
      u.io_threads += static_cast<double>(utime + stime) / tick;
    }
  }
  return u;
}

// Prints the CPU a run took on average since `before` over `runs` runs, in ms.
inline void report_cpu(const char* name, const CpuUse& before, int runs) {
  const CpuUse after = cpu_now();
  std::printf("%s: cpu per run: process %.0f ms, I/O threads %.0f ms\n", name,
              (after.process - before.process) * 1e3 / runs, (after.io_threads - before.io_threads) * 1e3 / runs);
}

// `bytes` bytes (a whole number of MiB) of xorshift output: nothing compresses or repeats.
inline void write_pattern_file(const std::filesystem::path& file, std::uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace otl::bench
