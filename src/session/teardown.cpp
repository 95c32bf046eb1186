#include "otl/session/teardown.hpp"

#include <deque>
#include <optional>

#include <asio/this_coro.hpp>

#include "otl/session/task_set.hpp"

namespace otl::session {

asio::awaitable<void> disconnect_jump_hop(std::shared_ptr<ssh::Connection> hop) {
  co_await hop->disconnect("ProxyJump teardown", kDisconnectBound);
}

asio::awaitable<void> spawn_jump_teardown(HopHandleList hops) {
  if (hops.empty()) co_return;
  TaskSet set(co_await asio::this_coro::executor);
  for (auto& hop : hops) set.spawn(disconnect_jump_hop(hop));
  if (auto done = co_await set.wait(kDisconnectBound); !done) set.abort();
}

namespace {

// Locks the client handle and sends the disconnect. When the bound ran out meanwhile the
// connection is dropped without waiting instead.
asio::awaitable<void> disconnect_target(std::shared_ptr<ClientHandle> client, std::shared_ptr<std::atomic<bool>> late) {
  auto held = co_await client->lock.lock();
  if (late->load()) {
    client->connection->close("Application disconnect");
    co_return;
  }
  co_await client->connection->disconnect("Application disconnect", kDisconnectBound);
}

}  // namespace

asio::awaitable<Result<void>> close_session(SessionContext ctx, std::string id, ForgetActive forget) {
  const auto& hooks = ctx.teardown;
  ForwardStops stops;
  std::shared_ptr<SessionEntry> entry;
  {
    auto forward_guard = co_await ctx.forward_lock->lock();
    if (hooks.unhook_forwards) stops = co_await hooks.unhook_forwards(id);
    {
      auto registry = co_await ctx.sessions->lock();
      auto it = registry->find(id);
      if (it != registry->end()) {
        entry = std::move(it->second);
        registry->erase(it);
      }
    }
    // A poisoned restore map skips this step; the pending restore then stops on its own
    // when its connection is gone.
    if (auto generations = ctx.connect_generations->lock()) (*generations)->erase(id);
  }

  if (hooks.fail_transfer_jobs) co_await hooks.fail_transfer_jobs(id);
  if (hooks.close_remote_terminals) co_await hooks.close_remote_terminals(id);
  if (stops.stop_listeners) co_await stops.stop_listeners();
  if (stops.stop_remote_forwards) co_await stops.stop_remote_forwards();
  std::vector<AbandonedUploadRemoval> uploads;
  if (hooks.unhook_sftp_uploads) uploads = co_await hooks.unhook_sftp_uploads(id);
  if (hooks.drop_download_parts) co_await hooks.drop_download_parts(id);

  if (!entry) co_return err(std::string(kSessionNotFound));

  auto ex = co_await asio::this_coro::executor;
  TaskSet removals(ex);
  for (auto& remove : uploads) removals.spawn(remove(entry->sftp));
  co_await removals.wait(kUploadPartRemovalBound);

  // Our SFTP client closes at once: dropping its channel is all there is to wait for.
  if (entry->sftp) entry->sftp->close_now();

  auto late = std::make_shared<std::atomic<bool>>(false);
  auto disconnect = disconnect_target(entry->client, late);
  if (auto done = co_await run_bounded(std::move(disconnect), kDisconnectBound); !done) late->store(true);

  co_await spawn_jump_teardown(entry->hops);

  Result<void> forgotten = ok();
  if (forget == ForgetActive::yes) {
    // Under the forward lock, as a connect remembers its session: a new session of this id
    // registered while this one was being closed keeps its place in `activeSessions`.
    auto forward_guard = co_await ctx.forward_lock->lock();
    bool reconnected = false;
    {
      auto registry = co_await ctx.sessions->lock();
      reconnected = session_registered(*registry, id);
    }
    if (!reconnected) {
      auto* slot = ctx.config_store;
      auto forget_id = [slot, id] { return store::remember_active_session(*slot, id, false); };
      forgotten = co_await runtime().run_blocking(std::move(forget_id));
    }
  }
  removals.abort();
  co_return forgotten;
}

asio::awaitable<void> end_all_sessions(SessionContext ctx, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::shared_ptr<SessionEntry>> entries;
  {
    auto forward_guard = co_await ctx.forward_lock->lock();
    auto registry = co_await ctx.sessions->lock();
    for (auto& [id, entry] : *registry) {
      if (entry) entries.push_back(std::move(entry));
    }
    registry->clear();
  }
  for (auto& entry : entries) {
    if (entry->sftp) entry->sftp->close_now();
  }
  // Every connection of the process, registered or still being opened (a start-up
  // reconnect in flight), is closed, and its thread awaited off the workers.
  auto end_loops = [deadline] { return ssh::end_all_connections(deadline); };
  co_await runtime().run_blocking(std::move(end_loops));
}

}  // namespace otl::session
