#pragma once
// What fixtures that open sessions on an AppState of their own share: running an awaitable to
// its end, and the tear-down that closes every session still registered (its forwards,
// terminals and channels with it). Header only; a test that includes it links otl_backend.
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/backend/session_context.hpp"
#include "otl/session/teardown.hpp"
#include "otl/state/app_state.hpp"
#include "otl/test/support.hpp"

namespace otl::test::support {

// Runs an awaitable to its end, also one whose value has no default (which co_spawn's future
// would need).
template <class T>
T run_to_end(asio::awaitable<T> body) {
  std::optional<T> out;
  run_async([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); });
  return std::move(*out);
}
inline void run_to_end(asio::awaitable<void> body) {
  run_async([&]() -> asio::awaitable<void> { co_await std::move(body); });
}

inline asio::awaitable<void> close_registered_sessions(std::shared_ptr<app::AppState> state) {
  std::vector<std::string> ids;
  {
    auto registry = co_await state->sessions.lock();
    for (auto& [id, entry] : *registry) ids.push_back(id);
  }
  for (auto& id : ids) {
    auto close = session::close_session(app::session_context(state), id, session::ForgetActive::no);
    (void)co_await std::move(close);
  }
}

inline void close_all_sessions(const std::shared_ptr<app::AppState>& state) {
  run_to_end(close_registered_sessions(state));
}

}  // namespace otl::test::support
