#pragma once
// Runs the real otl-mcp: requests go in through a pipe, response lines are read from another,
// standard error goes to a file. Every wait is bounded; a process left over is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace otl::mcp::test {

// Variables to set; a value of nullopt unsets the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class McpProcess {
 public:
  // `scratch` holds the standard error file. With `stdout_closed`, the output pipe's reading end
  // is closed before the program writes.
  McpProcess(const std::vector<std::string>& args, const std::filesystem::path& scratch, const EnvChanges& env = {},
             bool stdout_closed = false);
  ~McpProcess();
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void send(const std::string& bytes);
  void close_input();
  // The next line of standard output without its line feed; nothing at its end or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Everything standard output still brings until its end (bounded by `limit`).
  std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The exit status once the process ended (-1 on a signal), or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::filesystem::path err_path_;
};

// Polls until `done` holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Feeds `input`, closes standard input and reads to the end.
struct Run {
  int status = -2;
  std::string out;
  std::string err;
};
Run run_mcp(const std::vector<std::string>& args, const std::string& input, const std::filesystem::path& scratch,
            const EnvChanges& env = {});

// One request line (with its line feed).
std::string request(int id, const std::string& method, const std::string& params_json = "");
std::string tool_call(int id, const std::string& name, const std::string& arguments_json);

}  // namespace otl::mcp::test
