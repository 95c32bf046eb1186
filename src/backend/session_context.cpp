// The sessions layer's view of the application state: every feature's teardown hook for a
// closing connection, and the restore of its saved forwards.
#include "otl/backend/session_context.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "otl/files/transfer.hpp"
#include "otl/forward/restore.hpp"
#include "otl/forward/runtime.hpp"
#include "otl/session/teardown.hpp"
#include "otl/terminal/remote.hpp"
#include "otl/transfer/engine.hpp"

namespace otl::app {

namespace {

// The partial files of the connection's downloads: taken out under the lock, then deleted one
// after another on the blocking pool; failures are ignored.
asio::awaitable<void> drop_download_parts(std::shared_ptr<AppState> state, std::string id) {
  std::vector<std::filesystem::path> parts;
  {
    auto registry = co_await state->download_parts.lock();
    auto it = registry->find(id);
    if (it == registry->end()) co_return;
    parts = std::move(it->second);
    registry->erase(it);
  }
  for (const auto& part : parts) {
    auto remove_part = [part] {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
    };
    co_await runtime().run_blocking(std::move(remove_part));
  }
}

// The connection's queued and running transfer jobs end failed; the finishing writes the
// station's index, so it runs on the blocking pool.
asio::awaitable<void> fail_transfer_jobs(std::shared_ptr<AppState> state, std::string id) {
  std::shared_ptr<transfer::TransferStation> station;
  {
    auto slot = state->transfer_station.lock();
    if (!slot || !**slot) co_return;
    station = **slot;
  }
  auto fail_jobs = [station, id] { transfer::fail_connection_transfer_jobs(*station, id); };
  co_await runtime().run_blocking(std::move(fail_jobs));
}

}  // namespace

session::SessionContext session_context(std::shared_ptr<AppState> state) {
  session::SessionContext ctx;
  ctx.sessions = &state->sessions;
  ctx.forward_lock = &state->forward_lock;
  ctx.connect_generations = &state->connect_generations;
  ctx.connect_counter = &state->connect_counter;
  ctx.config_store = &state->config_store;
  ctx.teardown.unhook_forwards = [state](std::string id) { return forward::unhook_forwards(state, std::move(id)); };
  ctx.restore_saved_forwards = [state](std::vector<store::ForwardDefinition> forwards, std::string id,
                                       std::uint64_t generation) {
    forward::spawn_restore_saved_forwards(state, std::move(forwards), std::move(id), generation, session_closer(state));
  };
  ctx.teardown.unhook_sftp_uploads = [state](std::string id) {
    return files::unhook_sftp_uploads(state, std::move(id));
  };
  ctx.teardown.drop_download_parts = [state](std::string id) { return drop_download_parts(state, std::move(id)); };
  ctx.teardown.fail_transfer_jobs = [state](std::string id) { return fail_transfer_jobs(state, std::move(id)); };
  ctx.teardown.close_remote_terminals = [state](std::string id) {
    return terminal::close_connection_terminals(state, std::move(id));
  };
  ctx.keep_alive = state;
  return ctx;
}

namespace {

asio::awaitable<void> close_session_quietly(std::shared_ptr<AppState> state, std::string id) {
  auto close = session::close_session(session_context(state), std::move(id));
  (void)co_await std::move(close);
}

}  // namespace

std::function<asio::awaitable<void>(std::string id)> session_closer(std::shared_ptr<AppState> state) {
  return [state](std::string id) { return close_session_quietly(state, std::move(id)); };
}

}  // namespace otl::app
