/*
 * Holds the running side of forwards: the tasks of their connections, their recorded errors, and
 * the steps that stop them. A connection forwarded by the server becomes a Task that connects to
 * the destination and relays, and is kept in the runtime's ConnectionTaskMap. Stopping follows a
 * fixed order: raise the stop flag, cut off the source of new connections, then cancel and join
 * the tasks. unhook_forwards takes all forwards of one connection out of the registries and
 * returns the stopping work for the caller to run.
 */
#include "otl/forward/runtime.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/descriptors.hpp"
#include "otl/core/runtime.hpp"
#include "otl/forward/relay.hpp"

namespace otl::forward {

using namespace asio::experimental::awaitable_operators;

namespace {
// Shared by all maps in the process, so a number is not reused as a key in any of them.
std::atomic<std::uint64_t> connection_counter{1};
constexpr std::chrono::seconds kCancelBound{5};
}  // namespace

std::uint64_t next_connection_number() { return connection_counter.fetch_add(1); }

// The caller must hold m_. Finished tasks are dropped only when another is added, so the map can
// hold some in between.
void ConnectionTaskMap::prune_locked() {
  std::erase_if(tasks_, [](const auto& entry) { return entry.second->finished(); });
}

void ConnectionTaskMap::add(std::shared_ptr<Task> task) {
  std::lock_guard lock(m_);
  prune_locked();
  tasks_.emplace(next_connection_number(), std::move(task));
}

// The flag is read under the same mutex that take_all uses, and stoppers raise it before calling
// take_all. A task added first is therefore taken and joined; one that comes later sees the flag
// and is refused. Without the shared lock a task could slip in after the sweep and keep running.
bool ConnectionTaskMap::add_unless_stopped(const std::atomic<bool>& stopped, std::shared_ptr<Task> task) {
  std::lock_guard lock(m_);
  if (stopped.load(std::memory_order_acquire)) {
    // The body has been running since spawn, so refusing it means cancelling it too.
    task->cancel();
    return false;
  }
  prune_locked();
  tasks_.emplace(next_connection_number(), std::move(task));
  return true;
}

std::size_t ConnectionTaskMap::live() {
  std::lock_guard lock(m_);
  // Finished tasks may still be in the map, so its size would be too high: three entries with one
  // finished count as 2.
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& entry) { return !entry.second->finished(); }));
}

// Empties the map under the lock and hands the tasks out in the order of their numbers, so the
// caller can await them without holding a mutex.
std::vector<std::shared_ptr<Task>> ConnectionTaskMap::take_all() {
  std::map<std::uint64_t, std::shared_ptr<Task>> taken;
  {
    std::lock_guard lock(m_);
    taken.swap(tasks_);
  }
  std::vector<std::shared_ptr<Task>> out;
  out.reserve(taken.size());
  for (auto& [number, task] : taken) out.push_back(std::move(task));
  return out;
}

// Keeps only the latest error of a forward. If the table cannot be locked the error is dropped.
// ForwardError takes the message first, the opposite of the parameters here.
void record_forward_error(app::AppState& state, const std::string& forward_id, std::string code, std::string message) {
  auto table = state.forward_errors.lock();
  if (!table) return;
  (**table)[forward_id] = app::ForwardError{std::move(message), std::move(code)};
}

void clear_forward_error(app::AppState& state, const std::string& forward_id) {
  auto table = state.forward_errors.lock();
  if (!table) return;
  (*table)->erase(forward_id);
}

std::optional<app::ForwardError> find_forward_error(app::AppState& state, const std::string& forward_id) {
  auto table = state.forward_errors.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(forward_id);
  if (it == (*table)->end()) return std::nullopt;
  // Copied out while the table is locked, so the caller's value does not change with later
  // records.
  return it->second;
}

void track_forwarded_connection(RemoteForwardRuntime& runtime, std::shared_ptr<Task> task) {
  runtime.connections->add_unless_stopped(runtime.stopping, std::move(task));
}

// All tasks are cancelled before the first is joined, so they wind down together instead of one
// after another. The caller must already have blocked new tasks, since one added after take_all is
// not covered.
asio::awaitable<void> abort_connection_tasks(std::shared_ptr<ConnectionTaskMap> map) {
  auto tasks = map->take_all();
  for (auto& task : tasks) task->cancel();
  for (auto& task : tasks) co_await task->join();
}

// Returns only when the accept task and the connections have ended. The accept task is joined
// before the connections are swept, so it cannot add another one afterwards.
asio::awaitable<void> stop_listener_forward(std::shared_ptr<ListenerRuntime> runtime) {
  runtime->stop_flag->store(true);
  auto listener = std::move(runtime->listener);
  if (runtime->accept_task) {
    runtime->accept_task->cancel();
    co_await runtime->accept_task->join();
  }
  // The accept task has let go of it: close it here so the port is free when we answer.
  if (listener) {
    std::error_code ignored;
    listener->close(ignored);
  }
  listener.reset();
  auto connections = runtime->connections;
  co_await abort_connection_tasks(connections);
}

// Leaves the session's listener list before the tasks are swept, so the session finds no listener
// here for new channels. The server is told last, because that step can wait on the network while
// local traffic has already ended.
asio::awaitable<void> stop_remote_forward_runtime(std::shared_ptr<RemoteForwardRuntime> runtime) {
  runtime->stopping.store(true);
  if (runtime->session_listeners) {
    // A plain mutex, so it is confined to this block and never held across a co_await.
    std::lock_guard lock(runtime->session_listeners->mutex);
    auto& list = runtime->session_listeners->listeners;
    auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<ssh::RemoteForwardListener>& l) {
      auto* r = dynamic_cast<RemoteForwardRuntime*>(l.get());
      return r && r->forward_id == runtime->forward_id;
    });
    if (it != list.end()) list.erase(it);
  }
  auto connections = runtime->connections;
  co_await abort_connection_tasks(connections);
  auto cancel = cancel_remote_forward(runtime->client, runtime->bind_address, runtime->port);
  co_await std::move(cancel);
}

namespace {

// Holds the client lock until the server answers or the task is cancelled. A refusal is ignored,
// as there is nothing left to undo.
asio::awaitable<void> send_cancel(std::shared_ptr<session::ClientHandle> client, std::string bind_host,
                                  std::uint16_t port) {
  auto held = co_await client->lock.lock();
  (void)co_await client->connection->cancel_tcpip_forward(bind_host, port);
}

}  // namespace

// Best effort: it reports no outcome, and does nothing without a client or on a closed connection.
asio::awaitable<void> cancel_remote_forward(std::shared_ptr<session::ClientHandle> client, std::string bind_host,
                                            std::uint16_t port) {
  if (!client) co_return;
  {
    // This guard must end with the block: send_cancel takes the same lock and would otherwise wait
    // for it until the deadline.
    auto held = co_await client->lock.lock();
    if (client->connection->is_closed()) co_return;
  }
  // The request runs as a task of its own: the lock wait cannot be cut short, the task can.
  auto body = send_cancel(client, bind_host, port);
  auto task = Task::spawn(std::move(body));
  // Covers send_cancel's wait for the lock as well as the server's reply.
  asio::steady_timer deadline(co_await asio::this_coro::executor, kCancelBound);
  try {
    (void)co_await (task->join() || deadline.async_wait(asio::use_awaitable));
  } catch (...) {
  }
  // Reached after completion, the deadline or cancellation of the caller. It has no effect on a
  // finished task; otherwise it ends the request.
  task->cancel();
}

// The parameters have the members' names; inside the parentheses the parameter is meant. The bind
// host and granted port go to the base, where the stop code reads them back as bind_address and
// port.
RemoteForwardRuntime::RemoteForwardRuntime(std::string forward_id, std::string connection_id, std::string bind_host,
                                           std::uint16_t bound_port, std::string dest_host, std::uint16_t dest_port,
                                           std::shared_ptr<ssh::RemoteForwardListenerList> session_listeners,
                                           std::shared_ptr<session::ClientHandle> client)
    : ssh::RemoteForwardListener(std::move(bind_host), bound_port),
      forward_id(std::move(forward_id)),
      connection_id(std::move(connection_id)),
      dest_host(std::move(dest_host)),
      dest_port(dest_port),
      session_listeners(std::move(session_listeners)),
      client(std::move(client)) {}

namespace {

// One forwarded connection: TCP to the destination by name, then the relay. The peer on the
// server opened it, so the channel's bytes count up.
asio::awaitable<void> relay_remote_connection(std::shared_ptr<ssh::Channel> channel, std::string host,
                                              std::uint16_t port, ForwardCounters counters) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  const std::string service = std::to_string(port);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, service, asio::experimental::as_tuple(asio::use_awaitable));
  asio::ip::tcp::socket socket(ex);
  // Starts as a failure in every case: the resolver's error, or host_not_found when it succeeds.
  // With no endpoints the loop does not run and that value stands.
  asio::error_code cec = rec;
  if (!rec) cec = asio::error::host_not_found;  // no address at all
  // Each address in turn on a socket opened here, so it is close-on-exec before it connects.
  for (const auto& entry : endpoints) {
    if (rec) break;
    std::error_code ignored;
    // Opening a socket that is already open fails, so the one from the previous attempt is closed
    // first.
    socket.close(ignored);
    socket.open(entry.endpoint().protocol(), cec);
    // An address family the machine cannot open is skipped. With two addresses, if the first fails
    // and the second connects, cec ends up clear and the relay starts.
    if (cec) continue;
    set_close_on_exec(socket.native_handle());
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::experimental::as_tuple(asio::use_awaitable));
    cec = ec;
    if (!cec) break;
  }
  if (cec) {
    // No address worked: closing the channel ends the connection for the peer on the server.
    channel->close_now();
    co_return;
  }
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Bytes read from the destination's socket count as down and bytes from the channel as up. If
  // the peer sends 100 bytes and gets 5000 back, up grows by 100 and down by 5000.
  auto relay = relay_socket_channel(std::move(socket), channel, counters.bytes_down, counters.bytes_up, false);
  co_await std::move(relay);
}

}  // namespace

// Does not wait for the connection. The body gets the destination and counters by value and holds
// no reference to this runtime.
void RemoteForwardRuntime::relay_forwarded_connection(std::shared_ptr<ssh::Channel> channel) {
  auto body = relay_remote_connection(std::move(channel), dest_host, dest_port, counters);
  track_forwarded_connection(*this, Task::spawn(std::move(body)));
}

namespace {

// Takes the list by value, so the runtimes stay alive in the coroutine until each has stopped.
asio::awaitable<void> stop_listener_list(std::vector<std::shared_ptr<ListenerRuntime>> runtimes) {
  for (auto& runtime : runtimes) {
    auto stop = stop_listener_forward(runtime);
    co_await std::move(stop);
  }
}

asio::awaitable<void> stop_remote_list(std::vector<std::shared_ptr<RemoteForwardRuntime>> runtimes) {
  for (auto& runtime : runtimes) {
    auto stop = stop_remote_forward_runtime(runtime);
    co_await std::move(stop);
  }
}

}  // namespace

// Only removes entries while holding a map lock and leaves the slow stopping to the returned
// functions, so other users of the registries are not held up by it.
asio::awaitable<session::ForwardStops> unhook_forwards(std::shared_ptr<app::AppState> state, std::string id) {
  std::vector<std::shared_ptr<ListenerRuntime>> listeners;
  {
    auto map = co_await state->listener_forwards.lock();
    for (auto it = map->begin(); it != map->end();) {
      if (it->second->connection_id == id) {
        listeners.push_back(std::move(it->second));
        it = map->erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::shared_ptr<RemoteForwardRuntime>> remotes;
  {
    auto map = co_await state->remote_forwards.lock();
    for (auto it = map->begin(); it != map->end();) {
      if (it->second->connection_id == id) {
        // Set at once, before the stop function runs, so connections arriving in between are
        // refused. It must precede the move, which leaves the map's pointer null.
        it->second->stopping.store(true);
        remotes.push_back(std::move(it->second));
        it = map->erase(it);
      } else {
        ++it;
      }
    }
  }
  session::ForwardStops stops;
  // The closure keeps the runtimes alive and passes a copy to the coroutine, which therefore does
  // not depend on the closure's lifetime.
  stops.stop_listeners = [listeners] { return stop_listener_list(listeners); };
  stops.stop_remote_forwards = [remotes] { return stop_remote_list(remotes); };
  co_return stops;
}

}  // namespace otl::forward
