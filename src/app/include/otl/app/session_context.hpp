#pragma once
// The session routines' view of the application state, with the teardown hooks of the
// subsystems present in this program.
#include <memory>

#include "otl/app/state.hpp"
#include "otl/session/context.hpp"

namespace otl::app {

session::SessionContext session_context(std::shared_ptr<AppState> state);

}  // namespace otl::app
