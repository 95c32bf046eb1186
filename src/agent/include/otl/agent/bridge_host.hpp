#pragma once
// The serving side of the agent bridge: one process per data directory holds the directory's
// lock, publishes a loopback endpoint and a random token, and serves token-guarded connections
// on the async runtime.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/agent_files/endpoint_file.hpp"
#include "otl/agent_files/task_store.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/core/result.hpp"

namespace otl::store {
class ConfigStore;
}

namespace otl::agent {

struct BridgeLimits {
  std::size_t max_line_bytes = 65536;
  std::size_t max_connections = 16;  // ordinary slots; one reserved slot exists beside them
  std::chrono::milliseconds auth_timeout{10'000};
  // Bytes a connection may hold queued for a client that does not read; past it the client is
  // treated as gone.
  std::size_t max_queued_bytes = 32u << 20;
};

// Task id to the running task's one-shot cancel signal. Firing a signal answers whether the
// task still listened, so a cancel never reports success for a task that had just ended.
class RunningTasks {
 public:
  using Cancel = std::function<bool()>;
  // Replaces an entry of the same id.
  void insert(std::string id, Cancel cancel);
  // Removes and answers the task's signal (empty when the task is not running here).
  Cancel take(const std::string& id);
  void erase(const std::string& id);
  bool contains(const std::string& id);

 private:
  std::mutex m_;
  std::map<std::string, Cancel> tasks_;
};

// Set once, when the host is released: its open connections and the requests they have parked
// end on it, so agents really lose access when the service stops.
class HostStop {
 public:
  bool stopped() const { return stopped_.load(); }
  // Runs `on_stop` at the stop (at once when it has happened); forget(key) drops it.
  std::uint64_t watch(std::function<void()> on_stop);
  void forget(std::uint64_t key);
  // Runs every watcher once, outside the lock.
  void stop();

 private:
  std::mutex m_;
  std::atomic<bool> stopped_{false};
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

// The words of a request the stop ended.
inline constexpr std::string_view kServiceStoppedMessage = "The agent service stopped";

struct BridgeContext {
  std::string token;
  std::filesystem::path data_dir;
  BridgeLimits limits;
  std::shared_ptr<store::ConfigStore> config;  // may be empty: methods then answer not_ready
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<RunningTasks> running;
  std::shared_ptr<HostStop> stop = std::make_shared<HostStop>();
};

// The connection's reader as the dispatcher sees it: long-running methods race
// watch_client_disconnect() against their work.
class BridgeReader {
 public:
  virtual ~BridgeReader() = default;
  // Completes when the client has closed the connection or reading fails; lines read meanwhile
  // are discarded.
  virtual asio::awaitable<void> watch_client_disconnect() = 0;
  // Waits for the client's next line (read by the request rules and discarded) or its leaving
  // (end of input, a read failure, a line that is not UTF-8 or is over the limit).
  enum class ClientEvent { line, gone };
  virtual asio::awaitable<ClientEvent> next_client_line() = 0;
};

// What the connection hands the dispatcher for one authenticated request.
struct DispatchInput {
  Request request;
  std::shared_ptr<const BridgeContext> context;
  std::shared_ptr<EventQueue> queue;
  BridgeReader* reader = nullptr;  // valid until the dispatch completes
};

class BridgeDispatcher {
 public:
  virtual ~BridgeDispatcher() = default;
  // Answers whether the connection stays open for further requests. Takes a pointer so no
  // class-type argument is passed by value into the coroutine.
  virtual asio::awaitable<bool> dispatch(DispatchInput* input) = 0;
};

// Until the request dispatcher exists: every authenticated request is answered with `internal`
// "The agent bridge dispatcher is not available yet".
std::shared_ptr<BridgeDispatcher> unavailable_dispatcher();

class BridgeHost {
 public:
  ~BridgeHost();  // releases
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& endpoint_path() const { return endpoint_path_; }
  const std::filesystem::path& token_path() const { return token_path_; }
  std::shared_ptr<const BridgeContext> context() const { return context_; }

  // Stops accepting, ends every open connection (a parked request is answered as refused),
  // removes descriptor and token, unlocks. Tasks started here keep running and stay in the
  // process's running-task map of the directory, so a later host of the same directory in this
  // process can cancel them. A second call does nothing; the lock file stays.
  void release();

  struct Parts;
  struct AcceptLoop;
  explicit BridgeHost(Parts parts);

 private:
  std::string address_;
  std::filesystem::path endpoint_path_;
  std::filesystem::path token_path_;
  std::shared_ptr<const BridgeContext> context_;
  std::shared_ptr<AcceptLoop> loop_;
  std::mutex lock_m_;
  int lock_fd_ = -1;
};

struct StartOptions {
  std::shared_ptr<BridgeDispatcher> dispatcher;  // empty: unavailable_dispatcher()
  BridgeLimits limits{};
  // Run once the lock is held and before the descriptor is published: what it clears can then
  // belong to no other serving host, and nobody who sees the descriptor can race it.
  std::function<void()> before_publish;
};

// Turns the data directory into a serving bridge, or answers the failing step's message.
Result<std::unique_ptr<BridgeHost>> start_bridge_host(const std::filesystem::path& data_dir,
                                                      std::shared_ptr<store::ConfigStore> config,
                                                      const StartOptions& options);

// Helpers of the start, exposed for tests.
Result<std::string> generate_bridge_token();
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);
Result<std::string> encode_endpoint_json(const EndpointFile& file);
Result<void> publish_endpoint_file(const std::filesystem::path& endpoint_path, std::string_view bytes);
// The first set value of each name, trimmed, that is not blank and is absolute; in name order.
std::vector<std::string> absolute_paths_from_env(const std::vector<std::string>& names);
// The warning line (without its newline) when the data directory lies outside every profile
// directory, compared component by component; empty otherwise.
std::string outside_profile_warning(const std::filesystem::path& data_dir, const std::vector<std::string>& profiles);
// Rewrites every "running" record under `tasks_dir` as "interrupted", except those of tasks
// that are still running in this process.
void recover_interrupted_tasks(const std::filesystem::path& tasks_dir, RunningTasks* still_running = nullptr);
// The running tasks of a data directory in this process: one map for every host of the
// directory in turn, so tasks outlive a stop and restart of the host.
std::shared_ptr<RunningTasks> running_tasks_of(const std::filesystem::path& data_dir);

}  // namespace otl::agent
