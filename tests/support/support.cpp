/*
 * Gives the tests temporary directories, child processes and deadline-bound probes of loopback
 * ports. run_command and spawn_process set up a child alike, from the parent's environment with
 * the caller's entries laid over it; the first collects the output and reaps the child, while the
 * second returns its pid, which the caller later hands to stop_process. The port probes turn their
 * limit into one absolute deadline and pass it down to connect_until, so time spent connecting is
 * taken off the time left for reading.
 */
#include "otl/test/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace otl::test::support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The port is free only at the moment the socket closes. Another process may take it before the
// caller binds it, so a caller must be ready to try another.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=' so that a value may hold more of them: "A=b=c" gives the name A and
    // the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers refer into the strings of v, so v must stay alive and unchanged until the spawn has
// returned. The closing null ends the array for posix_spawnp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the children; the copies made at 1 and 2
  // do not carry the flag. A stray write end held elsewhere would delay the end of file that the
  // read loop waits for.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto args = argv;
  auto envs = merged_env(env);
  auto cargs = c_strings(args);
  auto cenv = c_strings(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  RunResult r;
  if (rc != 0) {
    ::close(pipefd[0]);
    r.output = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  char buf[4096];
  // Drain the pipe before waiting: a child with more output than the pipe holds blocks in write,
  // and waiting for it first would deadlock.
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with code 3 gives 3; death by a signal gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

pid_t spawn_process(const std::vector<std::string>& argv, const fs::path& log,
                    const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string out = log.empty() ? std::string("/dev/null") : log.string();
  // Output is appended, so a caller that searches the log for a start-up message must remove the
  // old file first, as Sshd::try_start does.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto args = argv;
  auto envs = merged_env(env);
  auto cargs = c_strings(args);
  auto cenv = c_strings(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Asks with SIGTERM, polls until the grace period ends, then sends SIGKILL. SIGCONT goes first
// because a stopped process would not act on SIGTERM. Pids of zero or below are refused, since
// kill would take them as process groups.
void stop_process(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      // ECHILD also comes back for a process that is not our child, such as a session process of
      // sshd. Signal 0 only tests whether the pid still exists.
      if (r < 0 && ::kill(pid, 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;  // not our child: wait for it to go
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// Finds direct children only; a caller that wants the whole tree repeats the call for each child.
// A process that exits during the scan has no readable stat line and is skipped.
std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one: "42 (a) b) S 7" yields state S and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  ::closedir(d);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as no limit; zero makes it look once and
// return.
int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A connection to 127.0.0.1:port made by `until` at the latest, or -1. A listener whose queue
// is full drops the handshake and a blocking connect would retry it for minutes, so the connect
// is non-blocking and waited for with poll.
int connect_until(std::uint16_t port, Clock::time_point until) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connection wakes poll as well, so SO_ERROR decides whether the handshake
    // succeeded.
    if (::poll(&p, 1, remaining_ms(until)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
        error == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

}  // namespace

// A refused connect fails at once and is retried after 20 ms, while a dropped handshake can use up
// the whole limit in one attempt.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int fd = connect_until(port, until);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Connects once, without retries. End of stream, an error or the deadline ends the line early and
// what has arrived is returned, at most 256 bytes. "SSH-2.0-x\r\n" gives "SSH-2.0-x".
std::string first_line_from_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  int fd = connect_until(port, until);
  if (fd < 0) return "";
  std::string line;
  char c = 0;
  while (line.size() < 256) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(until)) != 1 || ::recv(fd, &c, 1, 0) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Puts a marker at every stride-th byte, counting up from index and wrapping after 64 values, so
// misplaced data shows. Fill '.', index 3, size 10 and stride 4 give "3...4...5.". The stride must
// not be zero.
std::string numbered_piece(char fill, int index, std::size_t size, std::size_t stride) {
  std::string bytes(size, fill);
  for (std::size_t at = 0; at < size; at += stride) bytes[at] = static_cast<char>('0' + (index + at / stride) % 64);
  return bytes;
}

}  // namespace otl::test::support
