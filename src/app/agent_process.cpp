// Supervision of the otld process the desktop program starts: probing a published bridge,
// spawning the daemon, waiting for it to publish, and reaping it.
#include "otl/app/agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/platform/data_dir.hpp"

// POSIX leaves this declaration to the program. The daemon's environment is built from it.
extern char** environ;

namespace otl::app {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeConnectLimit = 500ms;
constexpr auto kProbeReadLimit = 500ms;
constexpr std::size_t kProbeLineLimit = 65536;
constexpr auto kPublishWait = 2s;
constexpr auto kProbePause = 100ms;
// How long a child that has exited may still be followed by a usable descriptor, within the
// overall publish wait.
constexpr auto kExitGrace = 1s;

std::string sys(int e) { return errno_text(e); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A TCP connection to `address` within the probe's limit.
Result<int> connect_probe(const agent::SocketAddress& address, const std::string& text) {
  // Non-blocking, so that the connect returns at once and the wait for it can be bounded by poll.
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err("nothing accepts connections at " + text + " (" + sys(errno) + ")");
  // Takes the error number by value, before closing the descriptor can change errno. Each failure
  // after the socket exists goes through here, so none leaks it.
  auto fail = [&](int e) -> Result<int> {
    close_fd(fd);
    return err("nothing accepts connections at " + text + " (" + sys(e) + ")");
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    auto deadline = Clock::now() + kProbeConnectLimit;
    for (;;) {
      // The time left is computed anew on each pass, so interruptions by signals do not lengthen
      // the limit. Less than a whole millisecond counts as 0 and ends the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      if (n == 0) return fail(ETIMEDOUT);
      break;
    }
    // A writable socket only says that the attempt has finished. Its outcome, such as a refused
    // connection, has to be fetched with SO_ERROR.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno);
    if (so_error != 0) return fail(so_error);
  }
  // Back to blocking mode, because the hello read relies on a receive timeout; a non-blocking read
  // would fail at once when no data has arrived yet.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

// The first line the peer sends, within the read limit in all (a peer that trickles bytes is
// held to the same bound as one that sends nothing).
Result<std::string> read_bridge_hello(int fd, const std::string& address) {
  const auto deadline = Clock::now() + kProbeReadLimit;
  auto timed_out = [&](int e) {
    return err("no hello from " + address + " within " + std::to_string(kProbeReadLimit.count()) +
               " ms; it is not the agent bridge (" + sys(e) + ")");
  };
  std::string line;
  char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // Must stay ahead of the timeout below: a zero timeval would mean waiting without a limit.
    if (left <= 0) return timed_out(EAGAIN);
    // Splits the remaining microseconds: 499250 left becomes 0 s and 499250 us. Setting it before
    // each read is what makes the limit hold for the whole line.
    timeval tv{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return err("could not bound the hello read from " + address + ": " + sys(errno));
    }
    // Keeps the line within the limit: with 60000 bytes collected, at most 5536 more are asked for
    // instead of 8192.
    std::size_t want = std::min(sizeof buffer, kProbeLineLimit - line.size());
    ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return timed_out(errno);
    // The peer closed the connection. Bytes that came without a line feed are still taken as the
    // line.
    if (n == 0) break;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    auto newline = got.find('\n');
    if (newline != std::string_view::npos) {
      // Whatever follows the line feed is dropped, which does no harm as the caller closes the
      // connection after the hello.
      line.append(got.substr(0, newline + 1));
      break;
    }
    line.append(got);
    if (line.size() >= kProbeLineLimit) {
      return err("the first line from " + address + " exceeds " + std::to_string(kProbeLineLimit) +
                 " bytes; it is not the agent bridge");
    }
  }
  // Empty here means that the peer closed without sending a byte; a bare line feed would still be
  // in `line` at this point.
  if (line.empty()) {
    return err("the process at " + address + " accepted the connection and closed it without a hello; it is not the agent bridge");
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!is_valid_utf8(line)) return err("the first line from " + address + " is not UTF-8; it is not the agent bridge");
  return line;
}

Result<void> parse_bridge_hello(std::string_view line, const std::string& address) {
  auto envelope = agent::decode_bridge_envelope(line);
  if (!envelope) {
    return err("the process at " + address + " is not the agent bridge: its first line is not a protocol message (" +
               envelope.error() + ")");
  }
  const auto* hello = std::get_if<agent::event::Hello>(&envelope->event);
  if (!hello) return err("the process at " + address + " is not the agent bridge (no hello)");
  // Checked before the transport, so a host of another protocol version gets the advice to stop
  // it.
  if (hello->protocol != agent::kBridgeProtocolVersion) {
    return err("the bridge at " + address + " speaks protocol " + std::to_string(hello->protocol) + ", this app speaks " +
               std::to_string(agent::kBridgeProtocolVersion) +
               "; stop the old host with `otld --stop` and start the app again");
  }
  if (hello->transport != "tcp") {
    return err("the bridge at " + address + " speaks over `" + hello->transport + "`, this app needs `tcp`");
  }
  return ok();
}

}  // namespace

// The exit status in the words of this platform.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Gives the name without its prefix, or null for a signal it does not know. Signal 9 reads
    // "signal: 9 (SIGKILL)"; an unknown one shows its number only.
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    std::string text = "signal: " + std::to_string(WTERMSIG(status));
    if (name) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return "status " + std::to_string(status);
}

// Takes ownership of `log_fd` and closes it on every path. On success the caller owns the child
// and must reap it, or it stays a zombie after its exit.
Result<SpawnedDaemon> spawn_daemon(const fs::path& executable, const fs::path& data_dir, int log_fd) {
  // Asks for a number of 3 or higher, so that opening /dev/null on 0 in the child cannot overwrite
  // this copy before it is placed on 1.
  int out_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 0) {
    int e = errno;
    close_fd(log_fd);
    return err("could not share the otld log: " + sys(e));
  }
  std::vector<std::string> env;
  const std::string override_name = std::string(platform::kDataDirVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    // Drops an inherited value, so that the child sees only the one appended below. The "=" is
    // part of the prefix, so a variable whose longer name merely begins the same way is kept.
    if (std::string_view(*e).rfind(override_name, 0) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(override_name + data_dir.string());
  std::vector<char*> envp;
  // These pointers refer into the strings of `env`, so `env` must not change from here until the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = executable.string();
  std::string flag = "--data-dir";
  std::string dir = data_dir.string();
  char* argv[] = {program.data(), flag.data(), dir.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  // The daemon outlives this program: a listener or session socket it inherited would stay open
  // (a forward's port bound) after the program is gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, hence `sys(rc)` below. PATH is not
  // searched, so a bare name is looked for in the current directory.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_fd);
  close_fd(log_fd);
  if (rc != 0) return err("could not start " + program + ": " + sys(rc));
  return SpawnedDaemon{pid};
}

// Waits for the spawned daemon to publish; answers its address or the start failure. The
// child is killed and reaped on every failure.
Result<std::string> await_daemon_publish(pid_t pid, const fs::path& data_dir, std::string last_refusal) {
  const auto deadline = Clock::now() + kPublishWait;
  auto exit_deadline = deadline;
  std::optional<std::string> exited;
  std::optional<std::string> failure;
  const std::string endpoint = endpoint_file_path(data_dir).string();
  for (;;) {
    // Probing comes first in each round, so a usable bridge counts even if the child has exited
    // meanwhile or another process published it.
    auto probed = probe_bridge(data_dir);
    if (probed) return *probed;
    last_refusal = probed.error();
    auto now = Clock::now();
    if (exited) {
      if (now >= exit_deadline) {
        failure = "otld exited (" + *exited + ") before publishing a usable " + endpoint + " (" + last_refusal + ")";
        break;
      }
    } else {
      int status = 0;
      // WNOHANG returns 0 while the child runs, so the loop keeps probing. Once the exit is
      // collected, `exited` is set and the pid is not waited for again.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r < 0 && errno != EINTR) {
        failure = "could not observe the otld process: " + sys(errno);
        break;
      }
      if (r == pid) {
        exited = exit_status_text(status);
        // A child that exits after 0.3 s leaves time until 1.3 s; one that exits after 1.6 s only
        // until 2 s, because the overall deadline caps the grace. The exit message therefore wins
        // over the timeout message below.
        exit_deadline = std::min(now + kExitGrace, deadline);
      }
    }
    if (now >= deadline) {
      failure = "otld did not publish a usable " + endpoint + " within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPublishWait).count()) + "s (" +
                last_refusal + ")";
      break;
    }
    std::this_thread::sleep_for(kProbePause);
  }
  // A child already collected must not be signalled: its pid is free and may belong to another
  // process by now.
  if (!exited) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait is short, and it removes the zombie.
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  }
  return err(*failure);
}

// Blocks until the child ends and collects it, so it must be called once per child and from a
// thread that can wait that long.
std::string wait_for_child_exit(pid_t child) {
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(child, &status, 0); });
  return r == child ? "exited (" + exit_status_text(status) + ")" : "could not be observed (" + sys(errno) + ")";
}

fs::path endpoint_file_path(const fs::path& data_dir) { return data_dir / "agent" / "endpoint.json"; }

// Signal 0 only tests whether the process exists. A failure such as EPERM means that it exists but
// belongs to someone else, so only ESRCH counts as dead.
bool pid_is_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Goes from cheap to costly: the descriptor's contents, then its pid, then a connection and the
// hello. Either the address in its normal form comes back or a text saying which step refused,
// which callers put into their own messages.
Result<std::string> probe_bridge(const fs::path& data_dir) {
  const auto path = endpoint_file_path(data_dir);
  const std::string shown = path.string();
  ReadFileError read_error;
  auto text = read_file(path, &read_error);
  if (!text) return err("no bridge descriptor at " + shown + " (" + read_error.system + ")");
  auto descriptor = agent::decode_endpoint_file(*text);
  if (!descriptor) return err("the bridge descriptor " + shown + " is not readable: " + descriptor.error());
  if (descriptor->transport != "tcp") {
    return err("the bridge descriptor " + shown + " names the unsupported transport `" + descriptor->transport + "`");
  }
  if (descriptor->protocol != agent::kBridgeProtocolVersion) {
    return err("the bridge descriptor " + shown + " speaks protocol " + std::to_string(descriptor->protocol) +
               ", this app speaks " + std::to_string(agent::kBridgeProtocolVersion) +
               "; stop the old host with `otld --stop` and start the app again");
  }
  auto address = agent::parse_socket_address(trim_unicode(descriptor->address));
  if (!address) {
    return err("the bridge descriptor " + shown + " address `" + descriptor->address +
               "` must be an IP:port such as 127.0.0.1:4321");
  }
  // Checked before connecting, so a descriptor naming a remote address does not make the probe
  // open a connection to it.
  OTL_TRY(agent::require_loopback_address(*address));
  // Pid 0 means that the descriptor names no process; the connection then has to decide alone.
  if (descriptor->pid != 0 && !pid_is_alive(static_cast<pid_t>(descriptor->pid))) {
    return err("the bridge descriptor " + shown + " names pid " + std::to_string(descriptor->pid) +
               ", which is not running; the descriptor is stale (`otld --stop` or a restart replaces it)");
  }
  const std::string address_text = agent::socket_address_text(*address);
  OTL_ASSIGN(int fd, connect_probe(*address, address_text));
  auto line = read_bridge_hello(fd, address_text);
  // Closed before the result is looked at, so success and failure share the one close.
  close_fd(fd);
  if (!line) return err(line.error());
  OTL_TRY(parse_bridge_hello(*line, address_text));
  return address_text;
}

}  // namespace otl::app
