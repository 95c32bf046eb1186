// The setup hook: from an empty process to a working back end, in a fixed order.
#include "otl/app/app.hpp"
#include "otl/backend/data_dir.hpp"
#include "otl/core/error.hpp"
#include "otl/platform/data_dir.hpp"
#include "otl/transfer/station.hpp"

namespace otl::app {
namespace {

Result<std::filesystem::path> resolve_data_dir(const ShellContext& shell) {
  std::filesystem::path dir;
  if (shell.app_data_dir) {
    OTL_ASSIGN(auto resolved, shell.app_data_dir());
    dir = resolved;
  } else {
    OTL_ASSIGN(dir, platform::resolve_app_data_dir());
  }
  return platform::apply_data_dir_override(std::move(dir));
}

}  // namespace

Result<std::filesystem::path> resolve_agent_data_dir() {
  auto dir = platform::resolve_app_data_dir();
  if (!dir) return err(coded("internal", dir.error()));
  return platform::apply_data_dir_override(std::move(*dir));
}

namespace {

// True unless the stored value is exactly the boolean false.
Result<bool> read_flag_setting(store::ConfigStore& store, std::string_view key) {
  OTL_ASSIGN(auto value, store::read_setting(store, key, json::Json(true)));
  return !(value.is_boolean() && !value.get<bool>());
}

}  // namespace

Result<void> setup_app(App& app, const ShellContext& shell) {
  OTL_ASSIGN(auto data_dir, resolve_data_dir(shell));
  OTL_ASSIGN(auto config, open_data_dir_config(data_dir));

  auto state = std::make_shared<AppState>();
  // An unusable station directory never stops start-up: the station then starts on a
  // fallback directory, or without one, and reports why.
  auto station = std::make_shared<transfer::TransferStation>(data_dir, transfer::start_transfer_station(data_dir));
  {
    auto slot = state->transfer_station.lock();
    if (!slot) return err("Transfer lock poisoned");
    **slot = station;
  }
  // Jobs and transfer commands reach the sessions through it; the station never keeps the
  // state alive.
  station->attach(state);

  OTL_ASSIGN(bool pinned, read_flag_setting(*config, "miniPinned"));
  state->pinned.store(pinned, std::memory_order_release);
  OTL_ASSIGN(bool agent_auto_start, read_flag_setting(*config, "agentAutoStart"));
  {
    OTL_ASSIGN(auto slot, state->config_store.lock());
    *slot = config;
  }
  app.manage(state);

  const auto& lifecycle = app.commands().lifecycle;
  if (!agent_auto_start) {
    if (lifecycle.adopt_running_bridge) lifecycle.adopt_running_bridge(data_dir);
  } else {
    if (lifecycle.start_agent_host) lifecycle.start_agent_host(state, data_dir);
  }
  spawn_startup_task(app, state);
  return ok();
}

}  // namespace otl::app
