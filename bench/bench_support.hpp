#pragma once
// What the command-level benchmarks share: the program's App through the test support's
// `AppCalls`, calls that throw on any failure, and the large pattern files they move.
#include <chrono>
#include <cstdint>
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
