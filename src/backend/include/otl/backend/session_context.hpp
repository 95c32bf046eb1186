#pragma once
// The sessions layer's view of the application state, with the teardown hooks of every feature
// present in the serving programs (the desktop program and otld).
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/session/context.hpp"

namespace otl::app {

session::SessionContext session_context(std::shared_ptr<AppState> state);

// Closes a connection's session through session_context, ignoring its failure: what the
// forwards layer is handed when a start must end the session it ran on.
std::function<asio::awaitable<void>(std::string id)> session_closer(std::shared_ptr<AppState> state);

}  // namespace otl::app
