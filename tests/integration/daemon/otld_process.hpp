#pragma once
// Runs the real otld with a chosen environment and working directory, its two output streams
// kept apart; every wait is bounded and a process left over is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace otl::daemon::test {

// Variables to set; a value of nullopt unsets the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Otld {
  pid_t pid = -1;
  std::filesystem::path out_path;
  std::filesystem::path err_path;
  std::string out() const;
  std::string err() const;
  // The exit status once the process has ended (-1 on a signal), or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  ~Otld();  // kills and reaps a process still running
};

// Starts otld; its output goes to files under `scratch`.
void start_otld(Otld& p, const std::vector<std::string>& args, const std::filesystem::path& scratch,
                const EnvChanges& env = {}, const std::filesystem::path& cwd = {});

// Polls until `done` holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace otl::daemon::test
