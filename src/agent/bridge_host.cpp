// Start-up and release of a bridge host: lock, recovery, listener, token, descriptor.
#include "otl/agent/bridge_host.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "bridge_loop.hpp"
#include "otl/agent_files/dirs.hpp"
#include "otl/agent_files/approvals.hpp"
#include "otl/agent_files/audit.hpp"
#include "otl/core/env.hpp"
#include "otl/agent_files/policy.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/json.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace fs = std::filesystem;

void RunningTasks::insert(std::string id, Cancel cancel) {
  std::lock_guard lock(m_);
  tasks_[std::move(id)] = std::move(cancel);
}

// Removes the entry as it hands the callback over, so two callers cannot both get it, and the lock
// is already released when the caller has it. An unknown id gives an empty callback.
RunningTasks::Cancel RunningTasks::take(const std::string& id) {
  std::lock_guard lock(m_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return {};
  auto f = std::move(it->second);
  tasks_.erase(it);
  return f;
}

void RunningTasks::erase(const std::string& id) {
  std::lock_guard lock(m_);
  tasks_.erase(id);
}

bool RunningTasks::contains(const std::string& id) {
  std::lock_guard lock(m_);
  return tasks_.count(id) != 0;
}

// One shared map per data directory for the life of the process, so a new host finds the tasks an
// earlier one left running. The key is the normalized path text: "/d/./x" and "/d/x" share a map.
// The disk is not consulted.
std::shared_ptr<RunningTasks> running_tasks_of(const fs::path& data_dir) {
  static std::mutex m;
  static auto* maps = new std::map<std::string, std::shared_ptr<RunningTasks>>;  // never destroyed
  std::lock_guard lock(m);
  auto& slot = (*maps)[data_dir.lexically_normal().string()];
  if (!slot) slot = std::make_shared<RunningTasks>();
  return slot;
}

// Runs on_stop at once, on the calling thread, when the stop has already happened, and returns 0
// since nothing was registered. So a connection accepted during shutdown is told as well.
std::uint64_t HostStop::watch(std::function<void()> on_stop) {
  {
    std::lock_guard lock(m_);
    if (!stopped_) {
      watchers_.emplace(++next_, std::move(on_stop));
      return next_;
    }
  }
  on_stop();
  return 0;
}

void HostStop::forget(std::uint64_t key) {
  std::lock_guard lock(m_);
  watchers_.erase(key);
}

// The flag and the swap change under one lock, so a watcher is either in the swapped map or sees
// the flag in watch. The callbacks run after the lock is released and may therefore call watch or
// forget. One already swapped out still runs even if forget is called for it meanwhile.
void HostStop::stop() {
  std::map<std::uint64_t, std::function<void()>> watchers;
  {
    std::lock_guard lock(m_);
    if (stopped_.exchange(true)) return;
    watchers.swap(watchers_);
  }
  for (auto& [key, on_stop] : watchers) on_stop();
}

// Turns 32 random bytes into a token of 64 lowercase hex digits.
Result<std::string> generate_bridge_token() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("Could not open /dev/urandom: " + errno_text(errno));
  std::array<std::uint8_t, 32> bytes{};
  const ssize_t got = read_full(fd, bytes.data(), bytes.size());
  if (got < 0 || static_cast<std::size_t>(got) < bytes.size()) {
    // A short read sets no errno, so EIO stands in for it.
    const int e = got < 0 ? errno : EIO;
    ::close(fd);
    return err("Could not read /dev/urandom: " + errno_text(e));
  }
  ::close(fd);
  return hex_lower(bytes);
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  // Never follows a link planted at the path: the link itself is replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_NOFOLLOW turns a link at the path into ELOOP. unlink then removes the link, not its target,
  // and one more open creates a real file.
  if (fd < 0 && errno == ELOOP) {
    if (::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    else errno = ELOOP;
  }
  if (fd < 0) return err("Could not write " + path.string() + ": " + errno_text(errno));
  if (const int e = write_all(fd, bytes)) {
    ::close(fd);
    return err("Could not write " + path.string() + ": " + errno_text(e));
  }
  // The mode given to open counts only when the file is created, so one that already existed gets
  // 0600 here.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return err("Could not restrict " + path.string() + ": " + errno_text(e));
  }
  ::close(fd);
  return {};
}

Result<std::string> encode_endpoint_json(const EndpointFile& file) {
  json::OrderedJson j = json::OrderedJson::object();
  j["transport"] = file.transport;
  j["address"] = file.address;
  j["protocol"] = file.protocol;
  j["pid"] = file.pid;
  j["tokenFile"] = file.token_file;
  auto text = json::pretty(j);
  if (!text) return err("Could not encode the agent endpoint: " + text.error());
  return std::move(*text);
}

// The text for "endpoint.json" is written to "endpoint.tmp" in the same directory and then
// renamed, so a reader sees the old text or the new one, never half of it.
Result<void> publish_endpoint_file(const fs::path& endpoint_path, std::string_view bytes) {
  auto tmp = endpoint_path;
  tmp.replace_extension("tmp");
  AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_path = tmp;
  auto failure = write_file_atomic(endpoint_path, bytes, options);
  if (!failure) return {};
  std::error_code ignored;
  fs::remove(tmp, ignored);
  switch (failure->step) {
    case AtomicStep::restrict:
      return err("Could not restrict " + tmp.string() + ": " + failure->system);
    case AtomicStep::rename:
      return err("Could not publish " + endpoint_path.string() + ": " + failure->system);
    case AtomicStep::dir_sync:
      return {};  // the descriptor is in place; only the directory flush failed
    default:
      return err("Could not write " + tmp.string() + ": " + failure->system);
  }
}

std::vector<std::string> absolute_paths_from_env(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto value = read_env_nonempty(name.c_str());
    if (value && value->front() == '/') out.push_back(std::move(*value));
  }
  return out;
}

namespace {

// Splits a path for comparison; the empty part that a trailing slash leaves is dropped, so
// "/home/u/" and "/home/u" give the same list.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto s = part.string();
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace

// Compares whole components, not characters: "/home/u2/d" is not inside "/home/u". An empty result
// means no warning, which is also the answer when no profile path is known. If the current
// directory cannot be read, a relative path stays relative, matches no absolute profile and is
// warned about.
std::string outside_profile_warning(const fs::path& data_dir, const std::vector<std::string>& profiles) {
  if (profiles.empty()) return {};
  fs::path abs = data_dir;
  if (!abs.empty() && abs.is_relative()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) abs = cwd / data_dir;
  }
  const auto dir = components(abs);
  for (const auto& profile : profiles) {
    const auto prefix = components(fs::path(profile));
    if (prefix.size() <= dir.size() && std::equal(prefix.begin(), prefix.end(), dir.begin())) return {};
  }
  return "otl agent: warning: data directory " + data_dir.string() +
         " is outside the user profile; other local users may be able to read the agent token there";
}

// A record that says running is believed only for a task in still_running; others were cut short
// and become interrupted, without an exit code and with the present time as their end. Unreadable
// records are skipped, and an error text already there is kept.
void recover_interrupted_tasks(const fs::path& tasks_dir, RunningTasks* still_running) {
  DIR* d = ::opendir(tasks_dir.c_str());
  if (!d) return;
  std::vector<fs::path> metas;
  while (auto* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    metas.push_back(tasks_dir / std::string(name) / "meta.json");
  }
  ::closedir(d);
  for (const auto& meta : metas) {
    auto text = read_file(meta, nullptr);
    if (!text) continue;
    auto record = read_task_record_json(*text);
    if (!record || record->status != task_status::running) continue;
    if (still_running && still_running->contains(record->id)) continue;
    record->status = std::string(task_status::interrupted);
    record->exit_code.reset();
    record->finished_at = now_millis();
    if (!record->error) record->error = "The app stopped before this task finished; no result was recorded";
    (void)write_task_record(meta, *record);
  }
}

namespace {

void warn_line(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

// A decision without a readable request is logged under the method "unknown". A request without a
// decision is logged as pending, and one that had been decided keeps its allow or deny. The reason
// is approval_abandoned in each case.
void audit_abandoned(const fs::path& data_dir, const AbandonedApproval& entry) {
  AuditEntry line = entry.request ? new_audit_entry(entry.request->method, entry.request->request_id.value_or(""))
                                  : new_audit_entry("unknown", "");
  line.phase = "approval";
  if (entry.request) {
    if (entry.request->host_id) audit_set_host(line, *entry.request->host_id);
    if (entry.request->command) audit_set_command_digest(line, *entry.request->command);
  }
  audit_set_approval_id(line, entry.id);
  if (entry.decision) {
    if (entry.decision->allow) audit_mark_allowed(line, "approval_abandoned");
    else audit_mark_denied(line, "approval_abandoned");
    audit_set_decided_by(line, entry.decision->decided_by);
  } else {
    line.decision = "pending";
    audit_set_reason(line, "approval_abandoned");
  }
  append_audit_entry(data_dir, line);
}

void recover_approvals(const fs::path& data_dir) {
  auto policy = load_agent_policy(data_dir);
  // A policy that cannot be loaded counts as auditing on, so a broken policy file does not silence
  // the log.
  const bool audit = !policy || policy->audit;
  const auto report = recover_approval_queue(data_dir);
  if (audit)
    for (const auto& entry : report.entries) audit_abandoned(data_dir, entry);
  // Counted apart because entries also holds decisions that had no readable request.
  std::size_t with_request = 0;
  for (const auto& entry : report.entries)
    if (entry.request) ++with_request;
  if (report.entries.empty() && report.leftover_decisions == 0 && report.unreadable == 0 && report.unremovable == 0)
    return;
  std::string line = "otl agent: removed " + std::to_string(with_request) + " abandoned approval request(s), " +
                     std::to_string(report.leftover_decisions) + " leftover decision file(s) and " +
                     std::to_string(report.unreadable) + " unreadable pending file(s) from " +
                     approvals_dir(data_dir).string();
  if (report.unremovable != 0)
    line += " (" + std::to_string(report.unremovable) + " file(s) could not be removed; see the lines above)";
  warn_line(line);
}

// A flock belongs to the open file description, which a forked child shares. Unlocking explicitly
// frees it even while such a copy of the descriptor is still open.
void unlock_fd(int fd) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

struct BridgeHost::Parts {
  std::string address;
  fs::path endpoint_path;
  fs::path token_path;
  std::shared_ptr<const BridgeContext> context;
  std::shared_ptr<AcceptLoop> loop;
  int lock_fd = -1;
};

struct BridgeHost::AcceptLoop : detail::AcceptLoopState {
  using detail::AcceptLoopState::AcceptLoopState;
};

BridgeHost::BridgeHost(Parts parts)
    : address_(std::move(parts.address)),
      endpoint_path_(std::move(parts.endpoint_path)),
      token_path_(std::move(parts.token_path)),
      context_(std::move(parts.context)),
      loop_(std::move(parts.loop)),
      lock_fd_(parts.lock_fd) {}

BridgeHost::~BridgeHost() { release(); }

// May be called more than once: lock_fd_ at -1 marks the host as released. The files go before the
// lock does, because once the lock is free another process may publish its own endpoint and token
// under the same names. The lock file itself stays: deleting it would let two processes lock
// different files of one name.
void BridgeHost::release() {
  std::lock_guard lock(lock_m_);
  if (lock_fd_ < 0) return;
  if (loop_) detail::stop_accept_loop(loop_);
  loop_.reset();
  if (context_) context_->stop->stop();
  std::error_code ignored;
  fs::remove(endpoint_path_, ignored);
  fs::remove(token_path_, ignored);
  unlock_fd(std::exchange(lock_fd_, -1));
}

// Each failure after the lock is taken goes through fail, fail_sock or fail_loop, which give up
// what is held at that point: the lock, the lock and the raw socket, or the lock and the acceptor.
// A new step has to use the one that matches its stage.
Result<std::unique_ptr<BridgeHost>> start_bridge_host(const fs::path& data_dir, std::shared_ptr<store::ConfigStore> config,
                                                      const StartOptions& options) {
  const fs::path agent_dir = data_dir / "agent";
  if (int e = detail::make_dirs(agent_dir, 0700); e != 0)
    return err("Could not create " + agent_dir.string() + ": " + errno_text(e));
  if (::chmod(agent_dir.c_str(), 0700) != 0)
    return err("Could not restrict " + agent_dir.string() + ": " + errno_text(errno));

  if (auto warning = outside_profile_warning(data_dir, absolute_paths_from_env({"HOME", "USERPROFILE", "LOCALAPPDATA"}));
      !warning.empty())
    warn_line(warning);

  const fs::path lock_path = agent_dir / "bridge.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return err("Could not open the agent bridge lock " + lock_path.string() + ": " + errno_text(errno));
  // Not waiting here turns a second host into an immediate error. It works within one process as
  // well, since each open has its own lock.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lock_fd);
    return err("another instance (Ostrel or otld) already serves the agent bridge (lock " + lock_path.string() +
               " is held: " + errno_text(e) + "); this instance will not replace its endpoint");
  }
  auto fail = [&](std::string text) -> Result<std::unique_ptr<BridgeHost>> {
    unlock_fd(lock_fd);
    return err(std::move(text));
  };

  // Needs the lock: it clears the whole queue, which a live host could still be using.
  recover_approvals(data_dir);
  if (options.before_publish) options.before_publish();

  const fs::path tasks_dir = data_dir / "tasks";
  if (int e = detail::make_dirs(tasks_dir, 0700); e != 0)
    return fail("Could not create task directory " + tasks_dir.string() + ": " + errno_text(e));
  // Tasks a previous host of this directory started in this process are still running: they
  // keep their records and stay cancellable here.
  auto running = running_tasks_of(data_dir);
  recover_interrupted_tasks(tasks_dir, running.get());

  auto context = std::make_shared<BridgeContext>();
  context->data_dir = data_dir;
  context->limits = options.limits;
  context->config = std::move(config);
  context->tasks = std::make_shared<FileTaskStore>(tasks_dir);
  context->running = std::move(running);

  // Listener, registered with the runtime before anything is published, so a descriptor on
  // disk always has a listener behind it.
  auto bind_error = [&](int e) { return "Could not bind the agent listener: " + errno_text(e); };
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail(bind_error(errno));
  auto fail_sock = [&](std::string text) {
    ::close(sock);
    return fail(std::move(text));
  };
  const int one = 1;
  if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_sock(bind_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  // Bound to the loopback address only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail_sock(bind_error(errno));
  if (::listen(sock, 128) != 0) return fail_sock(bind_error(errno));
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail_sock("Could not make the agent listener non-blocking: " + errno_text(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return fail_sock("Could not read the agent listener address: " + errno_text(errno));
  std::array<char, INET_ADDRSTRLEN> ip{};
  ::inet_ntop(AF_INET, &bound.sin_addr, ip.data(), ip.size());
  const std::string address = std::string(ip.data()) + ":" + std::to_string(ntohs(bound.sin_port));

  auto dispatcher = options.dispatcher ? options.dispatcher : unavailable_dispatcher();
  auto loop = std::make_shared<BridgeHost::AcceptLoop>(runtime().executor(), dispatcher);
  {
    std::error_code ec;
    // The raw socket is still ours if assign fails, so that path closes it directly.
    loop->acceptor.assign(asio::ip::tcp::v4(), sock, ec);
    if (ec) return fail_sock("Could not bind the agent listener: " + ec.message());
  }
  // From here the acceptor owns the socket; dropping `loop` closes it.
  auto fail_loop = [&](std::string text) {
    std::error_code ignored;
    loop->acceptor.close(ignored);
    return fail(std::move(text));
  };

  auto token = generate_bridge_token();
  if (!token) return fail_loop(token.error());
  const fs::path token_path = agent_dir / "token";
  // The token is written before the descriptor, so whoever finds the new endpoint.json also finds
  // the token that goes with it.
  if (auto written = write_private_file(token_path, *token); !written) return fail_loop(written.error());

  EndpointFile endpoint;
  endpoint.address = address;
  endpoint.pid = static_cast<std::uint32_t>(::getpid());
  auto encoded = encode_endpoint_json(endpoint);
  if (!encoded) return fail_loop(encoded.error());
  const fs::path endpoint_path = agent_dir / "endpoint.json";
  if (auto published = publish_endpoint_file(endpoint_path, *encoded); !published) return fail_loop(published.error());

  // Set before the loop is spawned. A client that connects as soon as the descriptor appears waits
  // in the listen backlog, so no connection is served with an empty token. From here on
  // connections share the context as const.
  context->token = std::move(*token);
  loop->context = context;
  detail::spawn_bridge_accept_loop(loop);

  BridgeHost::Parts parts;
  parts.address = address;
  parts.endpoint_path = endpoint_path;
  parts.token_path = token_path;
  parts.context = context;
  parts.loop = loop;
  parts.lock_fd = lock_fd;
  // The host now owns the lock descriptor and gives it up in release.
  return std::make_unique<BridgeHost>(std::move(parts));
}

}  // namespace otl::agent
