#pragma once
// An ordered channel's byte window, asked from the thread that sends.
#include <functional>
#include <memory>

#include "otl/core/invoke.hpp"

namespace otl::terminal {

// True when the page has room for more raw bytes on the channel now (or the channel is gone,
// so the next send fails). Otherwise false, and `wake` runs once, from whichever thread frees
// the room.
bool room_or_wake(const std::shared_ptr<Channel>& channel, std::function<void()> wake);

}  // namespace otl::terminal
