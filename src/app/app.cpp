#include "otl/app/app.hpp"

namespace otl::app {

App::App() { register_all_commands(registry_); }

App::App(CommandRegistry registry) : registry_(std::move(registry)) {}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(m_);
  return state_;
}

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(m_);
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
  runtime().spawn([](auto restore, std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    try {
      co_await restore(std::move(state));
    } catch (...) {
      // Every failure of the start-up reconnect is dropped.
    }
  }(std::move(restore), std::move(state)));
}

}  // namespace otl::app

namespace otl {

AppHooks app_hooks() {
  AppHooks hooks;
  hooks.setup = [](const ShellContext& shell) { return app::setup_app(app::default_app(), shell); };
  hooks.invoke = [](Invoke& invoke) { return app::handle_invoke(app::default_app(), invoke); };
  hooks.run_event = [](RunEvent event) { app::handle_run_event(app::default_app(), event); };
  return hooks;
}

}  // namespace otl
