#pragma once
// What the session routines need of the application state, and the hooks through which the
// teardown reaches what other subsystems hang on a connection id. The program builds it from
// its AppState; each hook is filled by the subsystem that owns the registry and an empty hook
// means that subsystem has nothing registered.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/core/lock.hpp"
#include "otl/core/runtime.hpp"
#include "otl/session/registry.hpp"
#include "otl/store/config_store.hpp"

namespace otl::session {

// What stops the forwards and tunnels that were unhooked under the forward lock.
struct ForwardStops {
  std::function<asio::awaitable<void>()> stop_listeners;        // one after another
  std::function<asio::awaitable<void>()> stop_remote_forwards;  // one after another
};

// Removes one abandoned upload's temporary remote file once its chunk write let go of it.
using AbandonedUploadRemoval = std::function<asio::awaitable<void>(std::shared_ptr<ssh::SftpSession>)>;

struct TeardownHooks {
  // Runs under the forward lock: takes the connection's listener and remote-forward runtimes
  // out of their maps (marking each remote one stopping) and answers how to stop them.
  std::function<asio::awaitable<ForwardStops>(std::string id)> unhook_forwards;
  // Cancels the connection's queued and running transfer jobs and finishes them as failed.
  std::function<asio::awaitable<void>(std::string id)> fail_transfer_jobs;
  // Takes the connection's remote terminals out and closes the open ones (each within 5 s).
  std::function<asio::awaitable<void>(std::string id)> close_remote_terminals;
  // Takes the connection's SFTP upload sessions out and marks them closed.
  std::function<asio::awaitable<std::vector<AbandonedUploadRemoval>>(std::string id)> unhook_sftp_uploads;
  // Takes the connection's list of local partial download files out and deletes them.
  std::function<asio::awaitable<void>(std::string id)> drop_download_parts;
};

// Starts the saved forwards of a connection after its connect (a detached task that clears
// the generation when it has worked through the list).
using ForwardRestore =
    std::function<void(std::vector<store::ForwardDefinition> forwards, std::string id, std::uint64_t generation)>;

struct SessionContext {
  LockedSessionRegistry* sessions = nullptr;
  AsyncMutex* forward_lock = nullptr;  // taken before the registry lock by everyone needing both
  PoisonMutex<RestoreGenerationMap>* connect_generations = nullptr;
  std::atomic<std::uint64_t>* connect_counter = nullptr;
  store::ConfigStoreSlot* config_store = nullptr;
  TeardownHooks teardown;
  // Empty while no forwards layer is present: a pending restore is then cleared at once.
  ForwardRestore restore_saved_forwards;
  std::shared_ptr<void> keep_alive;  // the state the pointers above live in
};

}  // namespace otl::session
