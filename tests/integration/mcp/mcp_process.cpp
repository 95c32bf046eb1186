/*
 * Starts the otl-mcp binary as a child process and lets a test exchange lines with it through
 * pipes. The constructor prepares arguments and environment, forks, and keeps the writing end of
 * the child's input and the reading end of its output. Bytes read from the child gather in one
 * buffer, from which single lines or the whole remainder are taken. A complete session is fed from
 * a second thread while the calling thread reads, and the exit status is collected after that.
 * Input has to be closed before a child that reads to its end can finish.
 */
#include "mcp_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string_view>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace otl::mcp::test {
namespace {
// Gives each process its own error file name, even when several share one scratch directory or
// start from different threads.
std::atomic<unsigned> counter{0};
}

McpProcess::McpProcess(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                       const EnvChanges& env, bool stdout_closed) {
  err_path_ = scratch / ("otl-mcp-" + std::to_string(counter++) + ".err");
  int in[2], out[2];
  // Close-on-exec matters here: a child that inherited the writing end of its own input would
  // never see that input end. The copies made by dup2 don't carry the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (stdout_closed) {
    ::close(out[0]);
    // -1 makes `fill` report no data and keeps the destructor from closing the descriptor twice.
    out[0] = -1;
  }
  std::vector<std::string> argv{OTL_MCP_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is made before the fork: the test process runs threads, so the
  // child may only call async-signal-safe functions.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [name, value] : env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> cenv;
  // These pointers lead into the strings of `env_text`, which must not change or grow before
  // execve. The same holds for `cargs` and `argv`.
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error("cannot create the standard error file");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  ::close(err);
  ::close(in[0]);
  ::close(out[1]);
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

// Kills without waiting for a graceful end, then reaps the child so no zombie stays. After a
// successful `wait` the pid is -1, so a reused pid is never signalled.
McpProcess::~McpProcess() {
  close_input();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void McpProcess::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take just part of the bytes, so the loop continues from `done`.
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to otl-mcp failed");
    done += static_cast<std::size_t>(n);
  }
}

void McpProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes a second call harmless, which the destructor relies on.
  in_ = -1;
}

// Does one poll and at most one read. False covers the time limit, the end of output and errors
// alike, so callers can't tell them apart.
bool McpProcess::fill(std::chrono::steady_clock::time_point until) {
  if (out_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> McpProcess::line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before reading: if "a\nb\n" came in one chunk, the first call returns
    // "a" and the next returns "b" without touching the pipe.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      auto out = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return out;
    }
    if (!fill(until)) return std::nullopt;
  }
}

std::string McpProcess::rest(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fill(until)) {
  }
  // Hands over what has arrived even if the limit cut the reading short, and leaves the buffer
  // empty.
  return std::exchange(buf_, {});
}

std::optional<int> McpProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The status can be collected once, so a later `wait` returns nullopt.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string McpProcess::err() const {
  std::ifstream in(err_path_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Run run_mcp(const std::vector<std::string>& args, const std::string& input, const std::filesystem::path& scratch,
            const EnvChanges& env) {
  McpProcess p(args, scratch, env);
  // The program reads as it answers, so a long input never blocks on a full output pipe here.
  std::thread feeder([&] {
    // An exception leaving a thread would end the test program. It is dropped here, and the input
    // is still closed so that the child sees its end.
    try {
      p.send(input);
    } catch (const std::exception&) {
    }
    p.close_input();
  });
  Run r;
  r.out = p.rest();
  feeder.join();
  // -2 means the process didn't end in time, as opposed to -1 for a signal.
  r.status = p.wait().value_or(-2);
  r.err = p.err();
  return r;
}

// Nothing is escaped: `params_json` goes in as raw text, which lets tests send numbers that a JSON
// library would not write.
std::string request(int id, const std::string& method, const std::string& params_json) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params_json.empty()) line += R"(,"params":)" + params_json;
  return line + "}\n";
}

std::string tool_call(int id, const std::string& name, const std::string& arguments_json) {
  return request(id, "tools/call", R"({"name":")" + name + R"(","arguments":)" + arguments_json + "}");
}

}  // namespace otl::mcp::test
