#pragma once
// The awaitable form of an ordered channel's byte window.
#include <asio/awaitable.hpp>

#include "otl/core/invoke.hpp"

namespace otl::terminal {

// Resumes once the page has room for more raw bytes on the channel (or the channel is gone,
// so the next send fails). A cancelled wait resumes at once.
asio::awaitable<void> wait_for_room(std::shared_ptr<Channel> channel);

}  // namespace otl::terminal
