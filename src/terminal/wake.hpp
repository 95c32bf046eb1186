#pragma once
// The terminal's tasks park with the shared wake (see otl/core/wake.hpp).
#include "otl/core/wake.hpp"

namespace otl::terminal::detail {
using otl::detail::await_wake;
using otl::detail::stop_requested;
}  // namespace otl::terminal::detail
