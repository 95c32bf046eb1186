#pragma once
// The desktop program's back end as the window shell sees it: the setup hook, the invoke
// dispatcher and the run-event handler.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "otl/app/commands.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/result.hpp"

namespace otl::app {

// One application instance: its command registry and, once setup registered it, its managed
// AppState. The program has one (default_app()); tests build their own.
class App {
 public:
  App();  // binds every domain's commands
  explicit App(CommandRegistry registry);

  CommandRegistry& commands() { return registry_; }
  const CommandRegistry& commands() const { return registry_; }
  std::shared_ptr<AppState> state() const;
  // Registers the managed state once; a second registration is ignored (false).
  bool manage(std::shared_ptr<AppState> state);

 private:
  CommandRegistry registry_;
  mutable std::mutex m_;
  std::shared_ptr<AppState> state_;
};

App& default_app();

// The setup hook: prepares the data directory, loads the configuration, builds and registers
// AppState, opens the transfer station, starts the agent host and the start-up task.
Result<void> setup_app(App& app, const ShellContext& shell);

// The data directory of the desktop program's agent side: the platform's application data
// directory, then the OTL_DATA_DIR override (trimmed). A resolver failure is coded `internal`
// with the resolver's message, whether or not the variable is set.
Result<std::filesystem::path> resolve_agent_data_dir();

// The dispatcher: true when the name is one of the 89 commands (the call is then settled
// exactly once, before returning for a sync command, by the command's task for an async one);
// false, without touching the call, for any other name.
bool handle_invoke(App& app, Invoke& invoke);

// Shut-down on the loop's exit and on the destruction of the window `main`; safe to run twice.
void handle_run_event(App& app, RunEvent event);

// The start-up task: reconnects the remembered sessions in the background.
void spawn_startup_task(App& app, std::shared_ptr<AppState> state);

// The end of an App before its process ends: the sessions' transports are closed and their
// threads awaited until the deadline. Work on the runtime is ended afterwards by
// end_program (otl/core/program.hpp). Programs and test fixtures end every App this way.
void end_app(App& app, std::chrono::steady_clock::time_point deadline);

}  // namespace otl::app

namespace otl {
// The hooks the shell is built with, bound to the program's one App.
AppHooks app_hooks();
}  // namespace otl
