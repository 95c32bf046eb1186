// Shut-down: leaves what other processes and the next start rely on in order.
#include "otl/app/app.hpp"
#include "otl/transfer/station.hpp"

namespace otl::app {
namespace {

constexpr std::string_view kClosingLocalTerminals = "Application is closing local terminals";

void close_local_terminals(AppState& state) {
  LocalTerminalRegistry taken;
  {
    auto guard = state.local_terminals.lock();
    if (!guard) return;
    taken.swap(**guard);
  }
  for (auto& [id, entry] : taken) {
    if (entry.open) {
      entry.open->close(kClosingLocalTerminals, false);
    } else if (entry.cancel) {
      entry.cancel->store(true, std::memory_order_release);
    }
  }
}

void abandon_local_uploads(AppState& state) {
  LocalUploadRegistry taken;
  {
    auto guard = state.local_uploads.lock();
    if (!guard) return;
    taken.swap(**guard);
  }
  for (auto& [id, session] : taken) {
    if (!session) continue;
    session->closed.store(true, std::memory_order_release);
    std::error_code ignored;
    std::filesystem::remove(session->temp_path, ignored);
  }
}

// Queued and running transfers are recorded as interrupted, so the next start shows them
// truthfully; staging and part files are cleared and the index rewritten.
void shut_down_transfer_station(AppState& state) {
  auto slot = state.transfer_station.lock();
  if (!slot || !**slot) return;
  transfer::shutdown_transfer_station(***slot);
}

}  // namespace

void handle_run_event(App& app, RunEvent event) {
  if (event != RunEvent::exit && event != RunEvent::main_window_destroyed) return;
  const auto& lifecycle = app.commands().lifecycle;
  // Runs before the state lookup, so a bridge is released even when setup failed.
  if (lifecycle.stop_in_process_bridge) lifecycle.stop_in_process_bridge();
  auto state = app.state();
  if (!state) return;
  close_local_terminals(*state);
  abandon_local_uploads(*state);
  shut_down_transfer_station(*state);
}

}  // namespace otl::app
