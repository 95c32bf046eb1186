// The connection domain: the saved-connection list (the save, delete, restore-forwards and
// SSH configuration commands are wired here by the connection subsystem).
#include "otl/app/commands.hpp"

namespace otl::app {

void register_connection_commands(CommandRegistry& registry) {
  registry.bind_sync("connections_list", [](CommandContext& ctx, const CommandArgs&) {
    auto list = store::connections_list_command(ctx.state->config_store);
    if (!list) return Reply(classify_session_error(list.error()));
    return Reply::json_text(std::move(*list));
  });
}

}  // namespace otl::app
