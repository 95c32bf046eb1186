/*
 * Sets up one remote forward on a live SSH session and makes it known to the rest of the program.
 * start_remote_forward validates the definition, finds the session, asks the server for a
 * listening port within a time bound, and then registers a runtime under forward_lock. The request
 * runs as a separate Task that shares a ForwardRequest with its waiter, because waiting for the
 * client handle's lock cannot itself be cut short. The session can close or another start can win
 * while the server is answering, so registration checks both again. Every path that gives up after
 * a grant asks the server to drop the port.
 */
#include "otl/forward/remote.hpp"

#include <algorithm>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/error.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/forward/hosts.hpp"
#include "otl/forward/task.hpp"

namespace otl::forward {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kClosedWhileStarting = "The SSH connection closed while the remote forward was starting";
constexpr std::string_view kNoBoundPort = "The server accepted the remote forward but reported no bound port";

// One tcpip-forward request whose waiter may give up at the bound. The requester holds the
// client handle's lock from when it gets it until the reply or the waiter gives up, whichever
// comes first.
struct ForwardRequest {
  explicit ForwardRequest(asio::any_io_executor ex) : answered(ex, 1) {}
  // Guards abandoned and held, which the waiter and the request task touch from different
  // executors.
  std::mutex m;
  bool abandoned = false;
  AsyncMutex::Guard held;
  // Room for one answer, so the task can leave its result without waiting for a receiver.
  asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<ssh::Expected<std::uint16_t>>)> answered;

  // Called by the waiter when it stops waiting. The flag covers a task still queued for the client
  // lock, where held is empty; the release covers a request already in flight, so other users of
  // the session need not wait for a slow server.
  void abandon() {
    std::lock_guard lock(m);
    abandoned = true;
    held.release();
  }
};

asio::awaitable<void> send_forward_request(std::shared_ptr<ForwardRequest> request,
                                           std::shared_ptr<session::ClientHandle> client, std::string host,
                                           std::uint16_t port) {
  auto guard = co_await client->lock.lock();
  {
    std::lock_guard lock(request->m);
    // The waiter left while this task was queued: nothing is sent, and the local guard gives the
    // lock back on return.
    if (request->abandoned) co_return;
    // Handing the guard over lets abandon() free the lock in the middle of the request, which a
    // guard local to this coroutine would not allow.
    request->held = std::move(guard);
  }
  // Cancelled with the task when the waiter gives up; the engine then drops the late reply.
  auto bound = co_await client->connection->tcpip_forward(host, port);
  {
    std::lock_guard lock(request->m);
    // Released before the answer is published, so a waiter that goes straight on to take the
    // client lock does not queue behind this task.
    request->held.release();
  }
  request->answered.try_send(asio::error_code{}, std::make_shared<ssh::Expected<std::uint16_t>>(std::move(bound)));
}

// The server's answer, or nothing at the bound.
asio::awaitable<std::optional<ssh::Expected<std::uint16_t>>> request_forward(std::shared_ptr<session::ClientHandle> client,
                                                                             std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // The channel lives in the runtime that runs its sender: the caller's context may be gone
  // when a late answer is sent, and a channel must not outlive its context's services.
  auto request = std::make_shared<ForwardRequest>(runtime().executor());
  auto body = send_forward_request(request, client, host, port);
  auto task = Task::spawn(std::move(body));
  // Started before the lock is obtained, so the time spent behind other holders counts against the
  // bound as well as the server's reply.
  asio::steady_timer deadline(ex, kRemoteRequestBound);
  std::optional<ssh::Expected<std::uint16_t>> answer;
  try {
    auto first = co_await (request->answered.async_receive(asio::use_awaitable) ||
                           deadline.async_wait(asio::use_awaitable));
    // Index 0 is the answer and index 1 the deadline. An exception, such as cancellation of the
    // caller, also leaves answer empty and takes the give-up path below.
    if (first.index() == 0) answer.emplace(std::move(*std::get<0>(first)));
  } catch (...) {
  }
  if (!answer) {
    // Frees the client lock first, so it does not depend on when the cancelled task gets to run.
    request->abandon();
    task->cancel();
  }
  co_return answer;
}

// Stores the failure for the status row and returns the same code and text to the caller, so the
// two cannot differ.
Result<void> failed(app::AppState& state, const std::string& id, std::string_view code, std::string message) {
  record_forward_error(state, id, std::string(code), message);
  return err(coded(code, message));
}

enum class Registration { registered, lost_race, session_closed };

// Decides whether a granted forward may go live. forward_lock is held to the end, including the
// listener registration, while the sessions and client locks are each dropped before the next one
// is taken.
asio::awaitable<Registration> register_runtime(std::shared_ptr<app::AppState> state,
                                               std::shared_ptr<session::SessionEntry> entry,
                                               std::shared_ptr<RemoteForwardRuntime> runtime) {
  auto operation = co_await state->forward_lock.lock();
  bool same_session = false;
  {
    auto registry = co_await state->sessions.lock();
    auto it = registry->find(runtime->connection_id);
    // Compares the client handle and not just the id: a reconnect can put a new session under the
    // same connection id, and the port was granted on the old one.
    same_session = it != registry->end() && it->second->client == entry->client;
  }
  bool open = false;
  if (same_session) {
    auto held = co_await entry->client->lock.lock();
    open = !entry->client->connection->is_closed();
  }
  Registration outcome = Registration::session_closed;
  {
    auto map = co_await state->remote_forwards.lock();
    auto it = map->find(runtime->forward_id);
    // Tested before the session state, so a forward that is already running counts as a lost race
    // even if this session has closed.
    if (it != map->end() && it->second->connection_id == runtime->connection_id) {
      outcome = Registration::lost_race;
    } else if (open) {
      (*map)[runtime->forward_id] = runtime;
      outcome = Registration::registered;
    }
  }
  // Only a runtime that made it into the map is offered to the session, so losers never receive
  // forwarded connections.
  if (outcome == Registration::registered) register_remote_listener(*entry->listeners, runtime);
  co_return outcome;
}

}  // namespace

// Keeps at most one listener per forward id by dropping an earlier one before adding the new one.
// The cast skips listeners of other types in the shared list; they stay untouched.
void register_remote_listener(ssh::RemoteForwardListenerList& list, std::shared_ptr<RemoteForwardRuntime> runtime) {
  std::lock_guard lock(list.mutex);
  std::erase_if(list.listeners, [&](const std::shared_ptr<ssh::RemoteForwardListener>& l) {
    auto* r = dynamic_cast<RemoteForwardRuntime*>(l.get());
    return r && r->forward_id == runtime->forward_id;
  });
  list.listeners.push_back(std::move(runtime));
}

// Succeeds when the forward is running, whether started here or before. Invalid definitions and a
// missing session are only returned, while failures from the request onwards are also recorded for
// the status row. A bind port of 0 is allowed and lets the server choose.
asio::awaitable<Result<void>> start_remote_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                   store::ForwardDefinition definition, SessionCloser close_session) {
  const std::string bind_host(trim_unicode(definition.bind_host));
  const std::string dest_host(trim_unicode(definition.dest_host));
  if (bind_host.empty()) co_return err(format_einval_error("Remote forward bind host must not be empty"));
  if (dest_host.empty()) co_return err(format_einval_error("Remote forward destination host must not be empty"));
  if (definition.dest_port == 0) {
    co_return err(format_einval_error("Remote forward destination port must be between 1 and 65535"));
  }

  std::shared_ptr<session::SessionEntry> entry;
  {
    auto registry = co_await state->sessions.lock();
    auto it = registry->find(connection_id);
    if (it != registry->end()) entry = it->second;
  }
  if (!entry || !entry->client || !entry->listeners) co_return err(std::string(session::kSessionNotFound));
  {
    auto map = co_await state->remote_forwards.lock();
    auto it = map->find(definition.id);
    // Already running on this connection: no second request is sent, and an old error is dropped
    // because it no longer applies.
    if (it != map->end() && it->second->connection_id == connection_id) {
      clear_forward_error(*state, definition.id);
      co_return ok();
    }
  }

  auto request = request_forward(entry->client, bind_host, definition.bind_port);
  auto answer = co_await std::move(request);
  if (!answer) {
    constexpr int kSeconds = static_cast<int>(kRemoteRequestBound.count());
    // A fixed port can be cancelled by name, so the session survives the timeout. With port 0 the
    // server picks the number and only its reply would tell it.
    if (definition.bind_port != 0) {
      const std::string message = "\u8fdc\u7aef\u8f6c\u53d1\u8bf7\u6c42\u8d85\u65f6\uff1athe server did not answer the "
                                  "remote forward request within " +
                                  std::to_string(kSeconds) + " seconds; the session stays connected";
      record_forward_error(*state, definition.id, "ETIMEDOUT", message);
      // The server may still grant the port after we gave up: ask it to let go, unawaited.
      auto cancel_later = cancel_remote_forward(entry->client, bind_host, definition.bind_port);
      runtime().spawn(std::move(cancel_later));
      co_return err(coded("ETIMEDOUT", message));
    }
    const std::string message = "Remote forward request timed out after " + std::to_string(kSeconds) + " seconds";
    record_forward_error(*state, definition.id, "ETIMEDOUT", message);
    // Which port a late grant opens is unknown, so nothing could cancel it: end the session.
    if (close_session) {
      auto close = close_session(connection_id);
      co_await std::move(close);
    }
    co_return err(coded("ETIMEDOUT", message));
  }
  // Two layers: the outer optional is empty at the timeout, the inner result holds the server's
  // refusal or the port.
  if (!*answer) {
    co_return failed(*state, definition.id, "forward",
                     "Remote forward was refused (" + answer->error().message +
                         "); the port may already be in use or the server may have disabled remote forwarding");
  }
  const std::uint16_t bound = **answer;
  if (bound == 0) co_return failed(*state, definition.id, "forward", std::string(kNoBoundPort));

  // Stores the granted port, not the configured one. If the definition asks for 0 and the server
  // grants 40000, the runtime holds 40000, and a later stop cancels that port.
  auto runtime = std::make_shared<RemoteForwardRuntime>(definition.id, connection_id, bind_host, bound, dest_host,
                                                        definition.dest_port, entry->listeners, entry->client);
  auto registration = register_runtime(state, entry, runtime);
  switch (co_await std::move(registration)) {
    case Registration::registered:
      clear_forward_error(*state, definition.id);
      co_return ok();
    case Registration::lost_race: {
      // A concurrent start of the same forward registered first: give back our listener.
      auto cancel = cancel_remote_forward(entry->client, bind_host, bound);
      co_await std::move(cancel);
      clear_forward_error(*state, definition.id);
      co_return ok();
    }
    case Registration::session_closed:
      break;
  }
  record_forward_error(*state, definition.id, "forward", std::string(kClosedWhileStarting));
  // Returns early if the connection is closed. It matters when the session was replaced but the
  // old connection is still up and holding the port.
  auto cancel = cancel_remote_forward(entry->client, bind_host, bound);
  co_await std::move(cancel);
  co_return err(coded("forward", kClosedWhileStarting));
}

}  // namespace otl::forward
