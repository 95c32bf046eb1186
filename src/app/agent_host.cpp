// The agent host of the desktop program: adopt a bridge, start otld, or serve in process, and
// the one slot that remembers which. Supervising the otld process is agent_process.cpp.
#include "otl/app/agent_host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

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

namespace otl::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDaemonName = "otld";

// Guards `service_slot`. Each write raises the slot's generation, which lets a background thread
// tell whether the record it was started for is still the current one.
std::mutex service_m;
AgentServiceState service_slot;

// Never destroyed: a host still held when the process ends is not released by an exit
// handler that runs after the runtime has stopped; the program's exit hook releases it.
struct InProcessHost {
  std::mutex m;
  std::unique_ptr<agent::BridgeHost> host;
};
InProcessHost& in_process() {
  // Initialisation of a function static is thread-safe, so concurrent first callers get the same
  // slot.
  static auto* slot = new InProcessHost;
  return *slot;
}

// Writes only when nobody wrote since `generation`.
bool write_if_unchanged(std::uint64_t generation, AgentServiceKind state, std::optional<std::string> address) {
  std::lock_guard lock(service_m);
  // Check and write share one lock hold, so no other write can slip between them. Example: a
  // watcher started at generation 7 finds 8 after a new start, gets false and leaves the newer
  // record alone.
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




// Gives null when there is no state or its lock reports an error. The pointer is copied while the
// lock is held, and the caller then keeps the store alive through its own share.
std::shared_ptr<store::ConfigStore> config_of(const std::shared_ptr<AppState>& state) {
  if (!state) return nullptr;
  auto slot = state->config_store.lock();
  if (!slot) return nullptr;
  return **slot;
}

// The thread is detached and outlives this call, so the path and the address are captured by
// value. `generation` must be the one returned by the write that recorded this daemon; with
// another one the reaper would end without touching the slot.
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
  // The address is parsed and printed again before the comparison, so surrounding blanks in the
  // descriptor do not count as a difference. `address` must therefore already be in the form
  // `socket_address_text` gives, as the result of `probe_bridge` is.
  auto parsed = agent::parse_socket_address(trim_unicode(descriptor->address));
  if (!parsed || agent::socket_address_text(*parsed) != address) return std::nullopt;
  return descriptor->pid;
}

// A bridge this program adopted but did not start has no reaper: this thread watches its
// process (the pid of its descriptor) and its descriptor, and once either is gone while the
// slot still records that bridge, the slot says stopped, so the status is true and a start
// serves anew.
void watch_adopted_bridge(const fs::path& data_dir, const std::string& address, std::uint64_t generation) {
  // Read before the thread starts, as the baseline for later looks. If no descriptor matches at
  // this moment, the baseline is empty and the watcher accepts whatever pid it finds later.
  const auto pid = descriptor_pid(data_dir, address);
  try {
    std::thread watcher([data_dir, address, generation, pid] {
      ::pthread_setname_np(::pthread_self(), "otld-watch");
      for (;;) {
        std::this_thread::sleep_for(kAdoptedWatchPause);
        // Any write to the slot, even one recording the same address, raises the generation and
        // ends this watcher; the writer is then responsible for watching its own record.
        if (read_agent_service_state().generation != generation) return;
        const auto now = descriptor_pid(data_dir, address);
        // With baseline 4000, a descriptor now naming 4001 counts as gone even if 4001 runs,
        // because another process has taken over. A descriptor naming pid 0 cannot be checked
        // against a process, so it counts as alive for as long as it stays in place with the same
        // address and pid.
        const bool alive = now && (!pid || *now == *pid) && (*now == 0 || pid_is_alive(static_cast<pid_t>(*now)));
        if (alive) continue;
        // The slot may have been written since the look at the top of the loop; then nothing is
        // changed and nothing is logged.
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
  // The record comes first because the watcher compares against the generation this write returns.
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
  // Reached for `stopped` and also for a value outside the enumeration, so the function has a
  // result in every case.
  return "stopped";
}

std::string_view agent_service_owner_text(AgentServiceKind kind) {
  switch (kind) {
    case AgentServiceKind::running_otld:
      return "otld";
    case AgentServiceKind::running_app:
      return "app";
    // Covers both `stopped` and `unavailable`: in neither case does anyone serve the bridge, even
    // though `unavailable` may still carry an address.
    default:
      return "none";
  }
}

// Returns a copy that can be outdated as soon as the lock is released. Code that decides on it and
// writes later should go through `write_if_unchanged` with the copy's generation.
AgentServiceState read_agent_service_state() {
  std::lock_guard lock(service_m);
  return service_slot;
}

// Overwrites whatever is there. The returned generation is the token for a reaper or watcher of
// this record, and every token handed out earlier stops matching.
std::uint64_t write_agent_service_state(AgentServiceKind state, std::optional<std::string> address) {
  std::lock_guard lock(service_m);
  service_slot.state = state;
  service_slot.address = std::move(address);
  return ++service_slot.generation;
}

BridgeHostOutcome publish_host_outcome(AgentServiceKind state, std::optional<std::string> address,
                                       std::string description) {
  // The address is copied here because the next line moves it into the outcome.
  write_agent_service_state(state, address);
  return BridgeHostOutcome{std::move(description), state, std::move(address)};
}


// The caller owns the returned descriptor and must close it or hand it on, as the start of the
// daemon does.
Result<int> open_otld_log(const fs::path& data_dir) {
  const auto logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return err("could not create " + logs.string() + ": " + sys(ec.value()));
  const auto path = logs / "otld.log";
  // O_APPEND places each write at the current end of the file, so the lines of this program and
  // the daemon's output can share it without overwriting each other.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err("could not open " + path.string() + ": " + sys(errno));
  return fd;
}

// Logging is best effort: the line goes to standard error first, and if the log file cannot be
// opened it simply does not reach the file. Callers get no sign of it.
void log_agent_host_event(const fs::path& data_dir, std::string_view line) {
  std::string err_line = "otl agent bridge: " + std::string(line) + "\n";
  std::cerr << err_line;
  std::cerr.flush();
  // A failed write leaves the stream in an error state that would swallow all later output;
  // clearing it gives the next line a new chance.
  std::cerr.clear();
  auto fd = open_otld_log(data_dir);
  if (!fd) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 would give a negative count; it is logged as 0.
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
  // The daemon is expected beside this executable: /opt/app/otl leads to /opt/app/otld. Whether
  // that file exists is checked by the caller.
  return dir.empty() ? fs::path(kDaemonName) : dir / kDaemonName;
}

BridgeHostOutcome start_agent_host(std::shared_ptr<AppState> state, const fs::path& data_dir) {
  return start_agent_host_using(std::move(state), data_dir, locate_daemon_executable());
}

// Tries three ways in order: adopt a bridge that already answers, start the daemon, serve in this
// process. `daemon` may hold an error, which rules out only the second way.
BridgeHostOutcome start_agent_host_using(std::shared_ptr<AppState> state, const fs::path& data_dir,
                                         const Result<fs::path>& daemon) {
  const fs::path dir = platform::canonicalize_data_dir(data_dir);
  if (!daemon) {
    log_agent_host_event(dir, "could not locate the app executable (" + daemon.error() + "); not starting otld");
  }
  const std::string endpoint = endpoint_file_path(dir).string();
  // The probe comes before any start, so a directory that is already served does not get a second
  // host.
  auto probed = probe_bridge(dir);
  if (probed) {
    log_agent_host_event(dir, "using the bridge another process already publishes at " + *probed + " (" + endpoint + ")");
    return adopt_bridge(dir, *probed, "external bridge at " + *probed);
  }
  const std::string refusal = probed.error();
  log_agent_host_event(dir, "no bridge to adopt: " + refusal);

  std::error_code ec;
  // The test of `daemon` must come first, since a failed result has no path to look at. With the
  // error code overload, a missing or unreadable path reads as false instead of throwing.
  if (!daemon || !fs::is_regular_file(*daemon, ec)) {
    log_agent_host_event(dir, "serving the bridge in this process (" + refusal + ")");
    return start_in_process_host(dir, state, refusal);
  }

  // Wrapped in a lambda so that a failing step leaves only the lambda, with its error in
  // `started`, and the fallback below still runs.
  auto started = [&]() -> Result<BridgeHostOutcome> {
    OTL_ASSIGN(int log_fd, open_otld_log(dir));
    log_agent_host_event(dir, "starting " + daemon->string() + " for " + dir.string() + " (stdout/stderr -> " +
                                  (dir / "logs" / "otld.log").string() + ")");
    // `spawn_daemon` takes over `log_fd` and closes it whether or not the start succeeds, so it
    // must not be used or closed after this line.
    OTL_ASSIGN(auto child, spawn_daemon(*daemon, dir, log_fd));
    OTL_ASSIGN(auto address, await_daemon_publish(child.pid, dir, refusal));
    // Recorded before the reaper starts, because the reaper acts only on a slot with exactly this
    // generation, kind and address. A daemon that dies right away is thus still noticed.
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

// Does not start anything. When no bridge answers, the slot keeps what it held before.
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
  // Without a state from the caller the bridge gets a fresh one, which the dispatcher's session
  // context and the configuration lookup below then share.
  if (!state) state = std::make_shared<AppState>();
  agent::StartOptions options;
  options.dispatcher = agent::make_bridge_dispatcher({state, session_context(state)});
  auto host = agent::start_bridge_host(data_dir, config_of(state), options);
  if (host) {
    // Read now because the host is moved into the slot a few lines further on.
    const std::string address = (*host)->address();
    std::unique_ptr<agent::BridgeHost> dropped;
    {
      auto& slot = in_process();
      std::lock_guard lock(slot.m);
      // The previous host is taken out under the lock but destroyed only after the lock is
      // released, so its teardown does not block others who need the slot.
      dropped = std::exchange(slot.host, std::move(*host));
    }
    dropped.reset();
    log_agent_host_event(data_dir, "in-process bridge serving at " + address + " (" + std::string(reason) + ")");
    return publish_host_outcome(AgentServiceKind::running_app, address,
                                "in-process bridge at " + address + " (" + std::string(reason) + ")");
  }
  const std::string failure = host.error();
  // Another process may have begun serving this directory since the first probe, which could also
  // be why the start failed; its bridge is then adopted instead of reporting none.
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

// Ends only a bridge served by this process. A spawned or adopted one is recorded as
// `running_otld` and is left running.
void stop_in_process_bridge() {
  if (read_agent_service_state().state != AgentServiceKind::running_app) return;
  std::unique_ptr<agent::BridgeHost> taken;
  {
    auto& slot = in_process();
    std::lock_guard lock(slot.m);
    // Moving the host out under the lock leaves the slot empty, so of two concurrent callers only
    // one gets the host to release.
    taken = std::move(slot.host);
  }
  if (taken) taken->release();
  taken.reset();
  // Written after the release, so the slot does not say stopped while the host is still shutting
  // down.
  write_agent_service_state(AgentServiceKind::stopped, std::nullopt);
}

// Built on first use and shared by all callers. The reaper holds it from its look at the slot
// until its write, so an operation that takes the same lock runs wholly before or after that.
PoisonMutex<NoData>& agent_service_operation_lock() {
  static PoisonMutex<NoData> lock(coded("agent", "Agent service operation lock is poisoned"));
  return lock;
}

void run_otld_reaper(pid_t child, fs::path data_dir, std::string address, std::uint64_t generation) {
  // Blocks for the daemon's whole life, so it must come before the lock is taken; otherwise the
  // lock would be held all that time.
  const std::string exit_text = wait_for_child_exit(child);
  // Taken even when poisoned: the look at the slot is the reaper's whole job.
  auto guard = agent_service_operation_lock().lock();
  auto slot = read_agent_service_state();
  // Any difference means that the slot now describes something else, and this daemon's end no
  // longer concerns it.
  if (slot.generation != generation || slot.state != AgentServiceKind::running_otld || slot.address != address) return;
  // The probe takes up to a second: a start or stop recorded meanwhile wins.
  auto probed = probe_bridge(data_dir);
  if (probed) {
    // The address found may differ from the dead daemon's, for instance when another process has
    // since published on a different port. The slot then follows the new one.
    if (!write_if_unchanged(generation, AgentServiceKind::running_otld, *probed)) return;
    log_agent_host_event(data_dir, std::string(kDaemonName) + " " + exit_text + ", but " + *probed +
                                       " still serves this data directory; keeping that bridge");
    return;
  }
  // Unlike a stop, this keeps the old address, so the slot still tells where the lost bridge was.
  if (!write_if_unchanged(generation, AgentServiceKind::unavailable, address)) return;
  log_agent_host_event(data_dir, std::string(kDaemonName) + " " + exit_text + " while the app is running; the agent bridge at " +
                                     address +
                                     " is no longer served, so tasks cannot be started or observed until a host serves "
                                     "this directory again. Start it with `otld --data-dir " +
                                     data_dir.string() +
                                     "` (run `otld --stop` first if a stale descriptor remains), or restart the app");
}

}  // namespace otl::app
