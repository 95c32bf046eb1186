// settings_get and settings_set.
#include "otl/app/commands.hpp"
#include "otl/app/settings.hpp"

namespace otl::app {

// Binds reading a setting, which asks the config store and passes along the caller's default, and
// writing one, which goes through apply_setting with the whole application state.
void register_settings_commands(CommandRegistry& registry) {
  registry.bind_sync("settings_get", [](CommandContext& ctx, const CommandArgs& args) {
    return reply(store::settings_get_command(ctx.state->config_store, args.string("key"), args.json("default")));
  });
  registry.bind_sync("settings_set", [](CommandContext& ctx, const CommandArgs& args) {
    return reply(apply_setting(*ctx.state, args.string("key"), args.json("value")));
  });
}

}  // namespace otl::app
