#pragma once
// The one teardown of a session: everything that hangs on the connection id is unhooked first
// (forwards, the registry entry and a pending forward restore together under the forward
// lock; then transfer jobs, terminals, uploads and partial downloads registry by registry),
// and only then stopped, closed or disconnected, each wait bounded.
#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/session/context.hpp"
#include "otl/session/registry.hpp"

namespace otl::session {

inline constexpr std::chrono::seconds kTerminalCloseBound{5};
inline constexpr std::chrono::seconds kUploadPartRemovalBound{2};
inline constexpr std::chrono::seconds kSftpCloseBound{5};
inline constexpr std::chrono::seconds kDisconnectBound{5};

// Whether the teardown takes the id out of `activeSessions`. A connect that must not change
// the remembered sessions (the agent bridge's) tears a dead session down without forgetting it.
enum class ForgetActive { yes, no };

// Success, kSessionNotFound when nothing was registered (the clean-up ran anyway), or the
// failure to rewrite `activeSessions` (uncoded). The caller holds neither the forward lock nor
// the registry lock.
asio::awaitable<Result<void>> close_session(SessionContext ctx, std::string id, ForgetActive forget = ForgetActive::yes);

// The end of the process: the registry is emptied, and every connection of the process (the
// sessions' targets and hops, and connects still in flight) is closed and its I/O thread
// awaited, at most `bound` in all. Nothing else is torn down and `activeSessions` keeps every
// id, so the next start reconnects them.
asio::awaitable<void> end_all_sessions(SessionContext ctx, std::chrono::milliseconds bound);

// Disconnects every hop in parallel ("ProxyJump teardown"); at most 5 s in all.
asio::awaitable<void> spawn_jump_teardown(HopHandleList hops);
// One hop's disconnect, bounded to 5 s; failures are ignored.
asio::awaitable<void> disconnect_jump_hop(std::shared_ptr<ssh::Connection> hop);

}  // namespace otl::session
