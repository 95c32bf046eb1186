/*
 * Joins the command registry and the shared state in one application object and connects that
 * object to the shell through a set of hooks. The state can be set once and is read under the same
 * mutex. Session work runs as coroutines on the shared runtime: restoring at start-up is not
 * waited for, while ending sessions blocks the caller until it is done or the deadline passes.
 */
#include "otl/app/app.hpp"

#include <future>

#include "otl/core/program.hpp"

namespace otl::app {

App::App() { register_all_commands(registry_); }

App::App(CommandRegistry registry) : registry_(std::move(registry)) {}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(m_);
  return state_;
}

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(m_);
  // The first state wins: a later call returns false and changes nothing.
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

App& default_app() {
  static App app;
  return app;
}

void spawn_startup_task(App& app, std::shared_ptr<AppState> state) {
  auto restore = app.commands().lifecycle.restore_active_sessions;
  if (!restore) return;  // no session subsystem linked: nothing to reconnect
  // The lambda captures nothing and gets its data as parameters, which are kept in the coroutine
  // frame; captures would be destroyed with the temporary lambda while the coroutine still runs.
  runtime().spawn([](auto restore, std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    try {
      co_await restore(std::move(state));
    } catch (...) {
      // Every failure of the start-up reconnect is dropped.
    }
  }(std::move(restore), std::move(state)));
}

void end_app(App& app, std::chrono::steady_clock::time_point deadline) {
  auto end_sessions = app.commands().lifecycle.end_sessions;
  auto state = app.state();
  if (!end_sessions || !state) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0) || runtime().ending()) return;
  // Shared ownership lets a clean-up that outlives the deadline set the promise after this
  // function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime().spawn([](auto end_sessions, std::shared_ptr<AppState> state, std::chrono::milliseconds bound,
                     std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
    try {
      co_await end_sessions(std::move(state), bound);
    } catch (...) {
    }
    done->set_value();
  }(std::move(end_sessions), std::move(state), left, done));
  finished.wait_until(deadline);
}

}  // namespace otl::app

namespace otl {

AppHooks app_hooks() {
  AppHooks hooks;
  hooks.setup = [](const ShellContext& shell) { return app::setup_app(app::default_app(), shell); };
  hooks.invoke = [](Invoke& invoke) { return app::handle_invoke(app::default_app(), invoke); };
  hooks.run_event = [](RunEvent event) { app::handle_run_event(app::default_app(), event); };
  at_program_end([](std::chrono::steady_clock::time_point deadline) { app::end_app(app::default_app(), deadline); });
  return hooks;
}

}  // namespace otl
