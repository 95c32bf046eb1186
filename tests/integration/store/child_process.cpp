/*
 * Starts a program with fork and exec, trades lines with it over pipes, and collects it with
 * waitpid. The constructor prepares descriptors and argument arrays before the fork; the methods
 * then work on the pid, the pipe ends and the unread output held in the object. Once reaped_ is
 * set the pid is no longer signalled or waited for, since the system may reuse it. run_command
 * chains these steps for a command that needs no input.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace otl::test {

namespace {

using Clock = std::chrono::steady_clock;

// Tests before looking at the clock, so a zero limit still checks once. ECHILD also counts as
// gone, with status left as the caller set it.
bool reap_within(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto until = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

Child::Child(std::vector<std::string> argv, const Environment& env, const std::filesystem::path& log, bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) throw std::runtime_error("pipe failed");
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log.string());

  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers are taken only once env_text is complete, because growing that vector could move
  // its strings. All of it happens before the fork, since allocating in the child of a threaded
  // process can deadlock.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);  // a test's stop signal reaches only this child
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(pipes ? in[0] : null_fd, 0);
    ::dup2(pipes ? out[1] : log_fd, 1);
    ::dup2(log_fd, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  // The parent drops the child's ends: while it held out[1] open, reading out_ would never reach
  // end of file.
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
}

Child::~Child() {
  stop();
  close_stdin();
  if (out_ >= 0) ::close(out_);
}

bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void Child::write_stdin(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to child failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// If a read brings "ok", a newline and "ne", this returns "ok" and keeps "ne" for the next call.
// Buffered lines are handed out even when the limit is zero or already past. End of file and a
// timeout both give nothing.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      if (buffered_.empty()) return std::nullopt;
      return std::exchange(buffered_, {});  // the last line had no newline
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  int status = 0;
  // An earlier reap, even one by running(), gives nothing here because the status is not kept.
  if (reaped_ || !reap_within(pid_, limit, &status)) return std::nullopt;
  reaped_ = true;
  return status;
}

void Child::stop() {
  // Passing kill a pid of -1 would signal every process the user may signal. SIGCONT goes first
  // because a stopped child would not act on SIGTERM until continued.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!reap_within(pid_, std::chrono::seconds(5), &status)) {
    ::kill(pid_, SIGKILL);
    reap_within(pid_, std::chrono::seconds(5), &status);
  }
  reaped_ = true;
}

RunResult run_command(std::vector<std::string> argv, const Environment& env, std::chrono::milliseconds limit) {
  auto log = std::filesystem::temp_directory_path() / ("otl-run-" + std::to_string(::getpid()) + ".log");
  RunResult result;
  {
    Child child(std::move(argv), env, log, true);
    child.close_stdin();
    auto until = Clock::now() + limit;
    while (auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
      result.out += *line + "\n";
    }
    auto left = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    // The status stays -1 after a timeout or a death by signal. Leaving the block stops a child
    // that still runs, before the log is removed.
    if (auto status = child.wait_exit(left); status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  }
  std::filesystem::remove(log);
  return result;
}

}  // namespace otl::test
