#pragma once
// Child processes for the keyring tests: services started by a fixture, and a probe process
// that talks line by line over pipes. Every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace otl::test {

using Environment = std::map<std::string, std::string>;

// The current environment, for adjusting before a spawn.
Environment current_environment();

class Child {
 public:
  // Starts argv[0] (searched on PATH) with the environment; stdin and stdout are pipes when
  // asked for, stderr (and stdout otherwise) go to the log file.
  Child(std::vector<std::string> argv, const Environment& env, const std::filesystem::path& log, bool pipes);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void write_stdin(const std::string& bytes);
  void close_stdin();
  // One line from stdout without its newline; nothing when none came within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // The exit status once the child ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a grace period; reaps the process.
  void stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// Runs a command to completion (bounded), answering its exit status and stdout.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run_command(std::vector<std::string> argv, const Environment& env, std::chrono::milliseconds limit);

}  // namespace otl::test
