#pragma once
// (Namespace otl::test::support, apart from the helpers some test folders keep in otl::test.)
// Small helpers every test may use: a temporary directory, free loopback ports, running a
// child process, numbered upload chunks, and running a coroutine test body on its own
// io_context.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace otl::test::support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "otl-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
std::uint16_t free_port();

// Runs a program to completion; answers its exit status (or -1) and what it printed.
struct RunResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};
RunResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Starts a program in the background; answers its process id (or -1). Its output goes to
// `log` (appended) when given, else to /dev/null.
pid_t spawn_process(const std::vector<std::string>& argv, const std::filesystem::path& log = {},
                    const std::map<std::string, std::string>& env = {});
// SIGTERM, a short wait, then SIGKILL; always reaps.
void stop_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
// The direct children of a process (from /proc).
std::vector<pid_t> child_processes(pid_t parent);

// Waits until a TCP connect to 127.0.0.1:port succeeds; every connect is bounded by `limit` too.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit);
// Connects to 127.0.0.1:port and answers the first line the listener sends (without its line
// end), or "" when nothing answered a whole line within `limit`.
std::string first_line_from_port(std::uint16_t port, std::chrono::milliseconds limit);

// One chunk of a numbered upload: `size` bytes of `fill`, every `stride`-th of them a digit-like
// mark that moves on with `index`, so a chunk out of place or from another upload shows.
std::string numbered_piece(char fill, int index, std::size_t size, std::size_t stride);

// Runs a coroutine test body on a fresh io_context until it completes; rethrows its exception.
// The body is kept alive (with its captures) for the whole run.
template <class F>
auto run_async(F&& body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace otl::test::support
