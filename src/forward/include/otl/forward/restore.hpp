#pragma once
// The restore of a connection's saved forwards after its connect: one definition after
// another, stopping as soon as the connect that started it is no longer the current one
// (a disconnect removed its generation). Failures are recorded per forward, never reported.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/forward/remote.hpp"
#include "otl/store/config_store.hpp"

namespace otl::forward {

asio::awaitable<void> restore_saved_forwards(std::shared_ptr<app::AppState> state, std::string connection_id,
                                             std::vector<store::ForwardDefinition> definitions,
                                             std::uint64_t generation, SessionCloser close_session);

// Starts restore_saved_forwards as a detached task on the runtime.
void spawn_restore_saved_forwards(std::shared_ptr<app::AppState> state, std::vector<store::ForwardDefinition> definitions,
                                  std::string connection_id, std::uint64_t generation, SessionCloser close_session);

}  // namespace otl::forward
