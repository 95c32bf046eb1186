#include "otl/app/settings.hpp"

#include "otl/app/commands.hpp"
#include "otl/platform/login_item.hpp"

namespace otl::app {
namespace {

// The login item goes first: the setting is stored only once it matches the system.
Result<void> apply_auto_start(const json::Json& value) {
  if (!value.is_boolean()) return err("autoStart must be a boolean");
  if (value.get<bool>()) {
    OTL_ASSIGN(auto program, platform::current_executable());
    return platform::install_login_item(program, product_name());
  }
  return platform::remove_login_item();
}

}  // namespace

Result<json::Json> apply_setting(AppState& state, std::string_view key, json::Json value) {
  if (key == "autoStart") OTL_TRY(apply_auto_start(value));
  OTL_ASSIGN(auto store, store::acquire_config_store(state.config_store));
  return store::write_setting(*store, key, std::move(value));
}

}  // namespace otl::app
