#pragma once
// The running forwards: the values of AppState's two forward registries, their byte counters
// and per-connection task tables, the last-error table, and the routines that stop a runtime.
//
// Registries (slots of AppState):
//   listener_forwards  runtime id -> ListenerRuntime: loopback tunnels, local and dynamic
//                      forwards. The id is a saved definition's id or "tunnel-{n}".
//   remote_forwards    forward id -> RemoteForwardRuntime: the running remote forwards.
//   forward_errors     forward id -> the last recorded failure.
//   forward_lock       serializes registration, stop_tunnel's removal and the session teardown.
// Lock order: forward_lock may be held while the session registry, a client handle lock or one
// forward map is taken; those are never held together. Connection task maps and the error
// table are plain locks held for a lookup, an insert or a take; no task is awaited under them.
// Nothing here is persisted.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "otl/state/app_state.hpp"
#include "otl/forward/task.hpp"
#include "otl/session/context.hpp"
#include "otl/session/registry.hpp"
#include "otl/ssh/client_handler.hpp"

namespace otl::forward {

// Bytes read from the side that opened the connection (up) and from the destination (down).
// Each counter is shared on its own so every connection task of a runtime holds both.
struct ForwardCounters {
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_up = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_down = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The relay tasks of one runtime by connection number. Adding prunes the finished ones first.
class ConnectionTaskMap {
 public:
  void add(std::shared_ptr<Task> task);
  // As add, unless `stopped` is set (read under the map's lock): the task is then cancelled
  // and not tracked. Answers whether it was tracked.
  bool add_unless_stopped(const std::atomic<bool>& stopped, std::shared_ptr<Task> task);
  // Tasks that have not finished.
  std::size_t live();
  // Takes every entry out, leaving the map empty.
  std::vector<std::shared_ptr<Task>> take_all();

 private:
  void prune_locked();
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;
};

// One process-wide sequence for every forward's connections; the first value is 1.
std::uint64_t next_connection_number();

struct ListenerRuntime {
  std::string connection_id;
  std::shared_ptr<asio::ip::tcp::acceptor> listener;  // the accept task holds a second reference
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Task> accept_task;
  std::shared_ptr<ConnectionTaskMap> connections = std::make_shared<ConnectionTaskMap>();
  ForwardCounters counters;
  bool is_socks = false;
  // The port the listener really bound, read once at start (the listener's address does not
  // change while it is open).
  std::uint16_t bound_port = 0;
};

// A running remote forward. The session's handler finds it through the session's listener
// list by `bind_address` (the trimmed bind host) and `port` (the bound port); `stopping` is set
// once, when it stops. It also carries what stopping needs: the session's listener list and
// client handle.
class RemoteForwardRuntime : public ssh::RemoteForwardListener {
 public:
  RemoteForwardRuntime(std::string forward_id, std::string connection_id, std::string bind_host,
                       std::uint16_t bound_port, std::string dest_host, std::uint16_t dest_port,
                       std::shared_ptr<ssh::RemoteForwardListenerList> session_listeners,
                       std::shared_ptr<session::ClientHandle> client);

  // Connects to the destination and relays the channel to it, as a tracked task of its own.
  void relay_forwarded_connection(std::shared_ptr<ssh::Channel> channel) override;

  const std::string forward_id;
  const std::string connection_id;
  const std::string dest_host;
  const std::uint16_t dest_port;
  ForwardCounters counters;
  std::shared_ptr<ConnectionTaskMap> connections = std::make_shared<ConnectionTaskMap>();
  const std::shared_ptr<ssh::RemoteForwardListenerList> session_listeners;
  const std::shared_ptr<session::ClientHandle> client;
};

// The error table. A poisoned lock makes both do nothing.
void record_forward_error(app::AppState& state, const std::string& forward_id, std::string code, std::string message);
void clear_forward_error(app::AppState& state, const std::string& forward_id);
std::optional<app::ForwardError> find_forward_error(app::AppState& state, const std::string& forward_id);

// Registers one relay task of a remote forward; a forward that began stopping cancels it.
void track_forwarded_connection(RemoteForwardRuntime& runtime, std::shared_ptr<Task> task);
// Takes every task out of the map, cancels them all, then awaits each one's end.
asio::awaitable<void> abort_connection_tasks(std::shared_ptr<ConnectionTaskMap> map);
// Stop a runtime that the caller has already taken out of its map; never fail. When they
// answer, the runtime's tasks have ended and a listener's port is free.
asio::awaitable<void> stop_listener_forward(std::shared_ptr<ListenerRuntime> runtime);
asio::awaitable<void> stop_remote_forward_runtime(std::shared_ptr<RemoteForwardRuntime> runtime);
// Best-effort cancel-tcpip-forward within 5 s; never fails.
asio::awaitable<void> cancel_remote_forward(std::shared_ptr<session::ClientHandle> client, std::string bind_host,
                                            std::uint16_t port);

// The forward step of the session teardown (run under forward_lock): takes the connection's
// runtimes out of both maps, marks the remote ones stopping, and answers how to stop them.
asio::awaitable<session::ForwardStops> unhook_forwards(std::shared_ptr<app::AppState> state, std::string id);

}  // namespace otl::forward
