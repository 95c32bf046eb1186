// The setup hook: from an empty process to a working back end, in a fixed order.
#include <sys/stat.h>

#include "otl/app/app.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/core/fs.hpp"
#include "otl/platform/data_dir.hpp"
#include "otl/store/secret_store.hpp"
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

Result<void> prepare_dir(const std::filesystem::path& dir, std::string_view create_prefix,
                         std::string_view restrict_prefix, bool path_in_create_message) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::string message(create_prefix);
    if (path_in_create_message) message += " " + dir.string() + ":";
    return err(message + " " + errno_text(ec.value()));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return err(std::string(restrict_prefix) + " " + dir.string() + ": " + errno_text(errno));
  }
  return ok();
}

// An unparsable config.json is moved aside, never overwritten, and start-up stops.
Result<std::shared_ptr<store::ConfigStore>> load_config_store(const std::filesystem::path& data_dir,
                                                              const std::filesystem::path& secrets_dir) {
  auto path = data_dir / "config.json";
  OTL_ASSIGN(auto fingerprint, store::fingerprint_config_file(path));
  store::StoreData document;
  if (fingerprint) {
    ReadFileError read_error;
    auto bytes = read_file(path, &read_error);
    if (!bytes && !read_error.not_found) return err("Could not read configuration: " + read_error.system);
    if (bytes) {
      auto parsed = store::parse_store_data(*bytes);
      if (!parsed) {
        auto preserved = data_dir / ("config.corrupt-" + std::to_string(now_millis()) + ".json");
        std::error_code ignored;
        std::filesystem::rename(path, preserved, ignored);
        return err("Could not parse configuration: " + parsed.error() + "; corrupt file preserved at " +
                   preserved.string());
      }
      document = std::move(*parsed);
    }
  }
  return store::make_config_store(path, secrets_dir, std::move(document), fingerprint);
}

// True unless the stored value is exactly the boolean false.
Result<bool> read_flag_setting(store::ConfigStore& store, std::string_view key) {
  OTL_ASSIGN(auto value, store::read_setting(store, key, json::Json(true)));
  return !(value.is_boolean() && !value.get<bool>());
}

}  // namespace

Result<std::shared_ptr<store::ConfigStore>> open_data_dir_config(const std::filesystem::path& data_dir) {
  OTL_TRY(prepare_dir(data_dir, "Could not create data directory:", "Could not restrict data directory", false));
  auto secrets_dir = data_dir / "secrets";
  OTL_TRY(prepare_dir(secrets_dir, "Could not create secret directory", "Could not restrict secret directory", true));
  store::set_default_secrets_dir(secrets_dir);
  return load_config_store(data_dir, secrets_dir);
}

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
