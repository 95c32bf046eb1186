// The agent host of the desktop program: probe, adopt, spawn otld, or serve in process, and
// the one slot that remembers which.
#include "otl/app/agent_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent/bridge_host.hpp"
#include "otl/agent_methods/dispatch.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/error.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/text.hpp"
#include "otl/platform/data_dir.hpp"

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
constexpr auto kExitGrace = 1s;
constexpr std::string_view kDaemonName = "otld";

std::mutex service_m;
AgentServiceState service_slot;

// Never destroyed: a host still held when the process ends is not released by an exit
// handler that runs after the runtime has stopped; the program's exit hook releases it.
struct InProcessHost {
  std::mutex m;
  std::unique_ptr<agent::BridgeHost> host;
};
InProcessHost& in_process() {
  static auto* slot = new InProcessHost;
  return *slot;
}

// Writes only when nobody wrote since `generation`.
bool write_if_unchanged(std::uint64_t generation, AgentServiceKind state, std::optional<std::string> address) {
  std::lock_guard lock(service_m);
  if (service_slot.generation != generation) return false;
  service_slot.state = state;
  service_slot.address = std::move(address);
  ++service_slot.generation;
  return true;
}

std::string sys(int e) { return errno_text(e); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The exit status in the words of this platform.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    std::string text = "signal: " + std::to_string(WTERMSIG(status));
    if (name) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return "status " + std::to_string(status);
}

// A TCP connection to `address` within the probe's limit.
Result<int> connect_probe(const agent::SocketAddress& address, const std::string& text) {
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err("nothing accepts connections at " + text + " (" + sys(errno) + ")");
  auto fail = [&](int e) -> Result<int> {
    close_fd(fd);
    return err("nothing accepts connections at " + text + " (" + sys(e) + ")");
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    auto deadline = Clock::now() + kProbeConnectLimit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      if (n == 0) return fail(ETIMEDOUT);
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno);
    if (so_error != 0) return fail(so_error);
  }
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
    if (left <= 0) return timed_out(EAGAIN);
    timeval tv{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return err("could not bound the hello read from " + address + ": " + sys(errno));
    }
    std::size_t want = std::min(sizeof buffer, kProbeLineLimit - line.size());
    ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return timed_out(errno);
    if (n == 0) break;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    auto newline = got.find('\n');
    if (newline != std::string_view::npos) {
      line.append(got.substr(0, newline + 1));
      break;
    }
    line.append(got);
    if (line.size() >= kProbeLineLimit) {
      return err("the first line from " + address + " exceeds " + std::to_string(kProbeLineLimit) +
                 " bytes; it is not the agent bridge");
    }
  }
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

struct Spawned {
  pid_t pid = -1;
};

Result<Spawned> spawn_daemon(const fs::path& executable, const fs::path& data_dir, int log_fd) {
  int out_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 0) {
    int e = errno;
    close_fd(log_fd);
    return err("could not share the otld log: " + sys(e));
  }
  std::vector<std::string> env;
  const std::string override_name = std::string(platform::kDataDirVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).rfind(override_name, 0) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(override_name + data_dir.string());
  std::vector<char*> envp;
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
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_fd);
  close_fd(log_fd);
  if (rc != 0) return err("could not start " + program + ": " + sys(rc));
  return Spawned{pid};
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
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r < 0 && errno != EINTR) {
        failure = "could not observe the otld process: " + sys(errno);
        break;
      }
      if (r == pid) {
        exited = exit_status_text(status);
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
  if (!exited) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return err(*failure);
}

std::shared_ptr<store::ConfigStore> config_of(const std::shared_ptr<AppState>& state) {
  if (!state) return nullptr;
  auto slot = state->config_store.lock();
  if (!slot) return nullptr;
  return **slot;
}

void start_reaper(pid_t pid, const fs::path& data_dir, const std::string& address, std::uint64_t generation) {
  try {
    std::thread reaper([pid, data_dir, address, generation] {
      ::pthread_setname_np(::pthread_self(), "otld-reaper");
      run_otld_reaper(pid, data_dir, address, generation);
    });
    reaper.detach();
  } catch (const std::exception&) {
    // Without the reaper the slot only misses the daemon's death.
  }
}

constexpr auto kAdoptedWatchPause = 200ms;

// The pid a descriptor names (0 when it names none), or nothing when there is no readable
// descriptor at `address`.
std::optional<std::uint32_t> descriptor_pid(const fs::path& data_dir, const std::string& address) {
  ReadFileError ignored;
  auto text = read_file(endpoint_file_path(data_dir), &ignored);
  if (!text) return std::nullopt;
  auto descriptor = agent::decode_endpoint_file(*text);
  if (!descriptor) return std::nullopt;
  auto parsed = agent::parse_socket_address(trim_unicode(descriptor->address));
  if (!parsed || agent::socket_address_text(*parsed) != address) return std::nullopt;
  return descriptor->pid;
}

// A bridge this program adopted but did not start has no reaper: this thread watches its
// process (the pid of its descriptor) and its descriptor, and once either is gone while the
// slot still records that bridge, the slot says stopped, so the status is true and a start
// serves anew.
void watch_adopted_bridge(const fs::path& data_dir, const std::string& address, std::uint64_t generation) {
  const auto pid = descriptor_pid(data_dir, address);
  try {
    std::thread watcher([data_dir, address, generation, pid] {
      ::pthread_setname_np(::pthread_self(), "otld-watch");
      for (;;) {
        std::this_thread::sleep_for(kAdoptedWatchPause);
        if (read_agent_service_state().generation != generation) return;
        const auto now = descriptor_pid(data_dir, address);
        const bool alive = now && (!pid || *now == *pid) && (*now == 0 || pid_is_alive(static_cast<pid_t>(*now)));
        if (alive) continue;
        if (!write_if_unchanged(generation, AgentServiceKind::stopped, std::nullopt)) return;
        log_agent_host_event(data_dir, "the bridge at " + address +
                                           " that this app adopted is no longer served (its process or descriptor "
                                           "is gone); the agent service is stopped");
        return;
      }
    });
    watcher.detach();
  } catch (const std::exception&) {
    // Without the watcher the slot only misses the bridge's end; a start still probes.
  }
}

// Records an adopted bridge and watches it.
BridgeHostOutcome adopt_bridge(const fs::path& data_dir, const std::string& address, std::string description) {
  const auto generation = write_agent_service_state(AgentServiceKind::running_otld, address);
  watch_adopted_bridge(data_dir, address, generation);
  return BridgeHostOutcome{std::move(description), AgentServiceKind::running_otld, address};
}

}  // namespace

std::string_view agent_service_status_text(AgentServiceKind kind) {
  switch (kind) {
    case AgentServiceKind::running_otld:
    case AgentServiceKind::running_app:
      return "running";
    case AgentServiceKind::unavailable:
      return "unavailable";
    case AgentServiceKind::stopped:
      break;
  }
  return "stopped";
}

std::string_view agent_service_owner_text(AgentServiceKind kind) {
  switch (kind) {
    case AgentServiceKind::running_otld:
      return "otld";
    case AgentServiceKind::running_app:
      return "app";
    default:
      return "none";
  }
}

AgentServiceState read_agent_service_state() {
  std::lock_guard lock(service_m);
  return service_slot;
}

std::uint64_t write_agent_service_state(AgentServiceKind state, std::optional<std::string> address) {
  std::lock_guard lock(service_m);
  service_slot.state = state;
  service_slot.address = std::move(address);
  return ++service_slot.generation;
}

BridgeHostOutcome publish_host_outcome(AgentServiceKind state, std::optional<std::string> address,
                                       std::string description) {
  write_agent_service_state(state, address);
  return BridgeHostOutcome{std::move(description), state, std::move(address)};
}

fs::path endpoint_file_path(const fs::path& data_dir) { return data_dir / "agent" / "endpoint.json"; }

bool pid_is_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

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
  OTL_TRY(agent::require_loopback_address(*address));
  if (descriptor->pid != 0 && !pid_is_alive(static_cast<pid_t>(descriptor->pid))) {
    return err("the bridge descriptor " + shown + " names pid " + std::to_string(descriptor->pid) +
               ", which is not running; the descriptor is stale (`otld --stop` or a restart replaces it)");
  }
  const std::string address_text = agent::socket_address_text(*address);
  OTL_ASSIGN(int fd, connect_probe(*address, address_text));
  auto line = read_bridge_hello(fd, address_text);
  close_fd(fd);
  if (!line) return err(line.error());
  OTL_TRY(parse_bridge_hello(*line, address_text));
  return address_text;
}

Result<int> open_otld_log(const fs::path& data_dir) {
  const auto logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return err("could not create " + logs.string() + ": " + sys(ec.value()));
  const auto path = logs / "otld.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err("could not open " + path.string() + ": " + sys(errno));
  return fd;
}

void log_agent_host_event(const fs::path& data_dir, std::string_view line) {
  std::string err_line = "otl agent bridge: " + std::string(line) + "\n";
  std::cerr << err_line;
  std::cerr.flush();
  std::cerr.clear();
  auto fd = open_otld_log(data_dir);
  if (!fd) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  std::string file_line = "[app] unix=" + std::to_string(secs) + " " + std::string(line) + "\n";
  // One write, so lines from several threads never interleave.
  [[maybe_unused]] auto written = ::write(*fd, file_line.data(), file_line.size());
  close_fd(*fd);
}

Result<fs::path> locate_daemon_executable() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(sys(ec.value()));
  auto dir = self.parent_path();
  return dir.empty() ? fs::path(kDaemonName) : dir / kDaemonName;
}

BridgeHostOutcome start_agent_host(std::shared_ptr<AppState> state, const fs::path& data_dir) {
  return start_agent_host_using(std::move(state), data_dir, locate_daemon_executable());
}

BridgeHostOutcome start_agent_host_using(std::shared_ptr<AppState> state, const fs::path& data_dir,
                                         const Result<fs::path>& daemon) {
  const fs::path dir = platform::canonicalize_data_dir(data_dir);
  if (!daemon) {
    log_agent_host_event(dir, "could not locate the app executable (" + daemon.error() + "); not starting otld");
  }
  const std::string endpoint = endpoint_file_path(dir).string();
  auto probed = probe_bridge(dir);
  if (probed) {
    log_agent_host_event(dir, "using the bridge another process already publishes at " + *probed + " (" + endpoint + ")");
    return adopt_bridge(dir, *probed, "external bridge at " + *probed);
  }
  const std::string refusal = probed.error();
  log_agent_host_event(dir, "no bridge to adopt: " + refusal);

  std::error_code ec;
  if (!daemon || !fs::is_regular_file(*daemon, ec)) {
    log_agent_host_event(dir, "serving the bridge in this process (" + refusal + ")");
    return start_in_process_host(dir, state, refusal);
  }

  auto started = [&]() -> Result<BridgeHostOutcome> {
    OTL_ASSIGN(int log_fd, open_otld_log(dir));
    log_agent_host_event(dir, "starting " + daemon->string() + " for " + dir.string() + " (stdout/stderr -> " +
                                  (dir / "logs" / "otld.log").string() + ")");
    OTL_ASSIGN(auto child, spawn_daemon(*daemon, dir, log_fd));
    OTL_ASSIGN(auto address, await_daemon_publish(child.pid, dir, refusal));
    auto generation = write_agent_service_state(AgentServiceKind::running_otld, address);
    start_reaper(child.pid, dir, address, generation);
    log_agent_host_event(dir, std::string(kDaemonName) + " is serving at " + address +
                                  "; it keeps running after the app exits (`otld --stop` ends it)");
    return BridgeHostOutcome{"spawned otld at " + address, AgentServiceKind::running_otld, address};
  }();
  if (started) return std::move(*started);
  log_agent_host_event(dir, started.error() + "; falling back to the in-process bridge (" + refusal + ")");
  return start_in_process_host(dir, state, started.error());
}

void adopt_running_bridge(const fs::path& data_dir) {
  const fs::path dir = platform::canonicalize_data_dir(data_dir);
  auto probed = probe_bridge(dir);
  if (!probed) {
    log_agent_host_event(dir, "auto-start is off and no bridge is serving this directory: " + probed.error());
    return;
  }
  log_agent_host_event(dir, "adopting the bridge already serving at " + *probed + " (auto-start is off)");
  adopt_bridge(dir, *probed, "external bridge at " + *probed);
}

BridgeHostOutcome start_in_process_host(const fs::path& data_dir, std::shared_ptr<AppState> state,
                                        std::string_view reason) {
  if (!state) state = std::make_shared<AppState>();
  agent::StartOptions options;
  options.dispatcher = agent::make_bridge_dispatcher({state, session_context(state)});
  auto host = agent::start_bridge_host(data_dir, config_of(state), options);
  if (host) {
    const std::string address = (*host)->address();
    std::unique_ptr<agent::BridgeHost> dropped;
    {
      auto& slot = in_process();
      std::lock_guard lock(slot.m);
      dropped = std::exchange(slot.host, std::move(*host));
    }
    dropped.reset();
    log_agent_host_event(data_dir, "in-process bridge serving at " + address + " (" + std::string(reason) + ")");
    return publish_host_outcome(AgentServiceKind::running_app, address,
                                "in-process bridge at " + address + " (" + std::string(reason) + ")");
  }
  const std::string failure = host.error();
  auto probed = probe_bridge(data_dir);
  if (probed) {
    log_agent_host_event(data_dir, "the in-process bridge failed (" + failure + "), but " + *probed +
                                       " serves this data directory; using it");
    return adopt_bridge(data_dir, *probed, "external bridge at " + *probed + " (in-process failed: " + failure + ")");
  }
  log_agent_host_event(data_dir, "no bridge available: " + failure + " (" + std::string(reason) + ")");
  return publish_host_outcome(AgentServiceKind::stopped, std::nullopt,
                              "no bridge: " + failure + " (" + std::string(reason) + ")");
}

void stop_in_process_bridge() {
  if (read_agent_service_state().state != AgentServiceKind::running_app) return;
  std::unique_ptr<agent::BridgeHost> taken;
  {
    auto& slot = in_process();
    std::lock_guard lock(slot.m);
    taken = std::move(slot.host);
  }
  if (taken) taken->release();
  taken.reset();
  write_agent_service_state(AgentServiceKind::stopped, std::nullopt);
}

PoisonMutex<NoData>& agent_service_operation_lock() {
  static PoisonMutex<NoData> lock(coded("agent", "Agent service operation lock is poisoned"));
  return lock;
}

void run_otld_reaper(pid_t child, fs::path data_dir, std::string address, std::uint64_t generation) {
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  const std::string exit_text = r == child ? "exited (" + exit_status_text(status) + ")"
                                           : "could not be observed (" + sys(errno) + ")";
  // Taken even when poisoned: the look at the slot is the reaper's whole job.
  auto guard = agent_service_operation_lock().lock();
  auto slot = read_agent_service_state();
  if (slot.generation != generation || slot.state != AgentServiceKind::running_otld || slot.address != address) return;
  // The probe takes up to a second: a start or stop recorded meanwhile wins.
  auto probed = probe_bridge(data_dir);
  if (probed) {
    if (!write_if_unchanged(generation, AgentServiceKind::running_otld, *probed)) return;
    log_agent_host_event(data_dir, std::string(kDaemonName) + " " + exit_text + ", but " + *probed +
                                       " still serves this data directory; keeping that bridge");
    return;
  }
  if (!write_if_unchanged(generation, AgentServiceKind::unavailable, address)) return;
  log_agent_host_event(data_dir, std::string(kDaemonName) + " " + exit_text + " while the app is running; the agent bridge at " +
                                     address +
                                     " is no longer served, so tasks cannot be started or observed until a host serves "
                                     "this directory again. Start it with `otld --data-dir " +
                                     data_dir.string() +
                                     "` (run `otld --stop` first if a stale descriptor remains), or restart the app");
}

}  // namespace otl::app
