/*
 * Starts the daemon binary as a child process with fork and execve, sends its standard output and
 * standard error to two files, and waits for it by polling. start_otld fills in the paths and the
 * pid; out() and err() read the files afresh on each call, so they also work while the child is
 * still writing. wait() sets pid to -1 once it has reaped the child, and the destructor uses the
 * same field to decide whether a process is left to kill.
 */
#include "otld_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace otl::daemon::test {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Numbers the output files, so processes that share a scratch directory keep separate logs:
// otld-0.out and otld-0.err, then otld-1.
std::atomic<unsigned> counter{0};

}  // namespace

std::string Otld::out() const { return slurp(out_path); }
std::string Otld::err() const { return slurp(err_path); }

std::optional<int> Otld::wait(std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // The kernel may reuse a reaped pid, so it is forgotten here; the destructor then signals
      // nothing.
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Tested after waitpid, so a zero limit still looks at the child once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Otld::~Otld() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void start_otld(Otld& p, const std::vector<std::string>& args, const std::filesystem::path& scratch,
                const EnvChanges& env, const std::filesystem::path& cwd) {
  unsigned n = counter++;
  p.out_path = scratch / ("otld-" + std::to_string(n) + ".out");
  p.err_path = scratch / ("otld-" + std::to_string(n) + ".err");
  std::vector<std::string> argv{OTLD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is built here: between fork and exec only async-signal-safe
  // calls may run (setenv allocates and may hold a lock another thread had taken).
  std::vector<std::string> env_lines;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view line(*e);
    const auto name = line.substr(0, line.find('='));
    bool changed = false;
    // An inherited variable named in env is dropped here and added back below only if it has a
    // value, so no name appears twice.
    for (const auto& change : env) changed = changed || change.first == name;
    if (!changed) env_lines.emplace_back(line);
  }
  for (const auto& [name, value] : env)
    if (value) env_lines.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    int out = ::open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execve(cargs[0], cargs.data(), envp.data());
    ::_exit(127);
  }
  p.pid = pid;
}

}  // namespace otl::daemon::test
