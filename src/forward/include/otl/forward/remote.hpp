#pragma once
// Remote forwards: the server listens (tcpip-forward) and every connection it accepts comes
// back as a forwarded-tcpip channel, relayed to the definition's destination from here.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/result.hpp"
#include "otl/forward/runtime.hpp"
#include "otl/store/config_store.hpp"

namespace otl::forward {

// How long a start may wait for the client handle's lock and the server's reply together.
inline constexpr std::chrono::seconds kRemoteRequestBound{5};

// Closes a connection's session with the whole teardown; its own failure is not reported.
// The application layer builds it (only it knows every teardown hook).
using SessionCloser = std::function<asio::awaitable<void>(std::string connection_id)>;

// Under the list's lock: drops every runtime of the same forward id, then appends this one.
void register_remote_listener(ssh::RemoteForwardListenerList& list, std::shared_ptr<RemoteForwardRuntime> runtime);

// The remote branch of start_forward: success when the forward runs (started now or before).
// A time-out with a fixed port cancels the server's listener in the background; with port 0
// the port the server may have opened is unknown, so the session is closed with `close_session`.
asio::awaitable<Result<void>> start_remote_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                   store::ForwardDefinition definition, SessionCloser close_session);

}  // namespace otl::forward
