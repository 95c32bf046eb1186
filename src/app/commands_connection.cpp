// The connection domain: the saved-connection list, the save, delete and restore-forwards commands,
// and the SSH configuration preview and import.
#include <any>

#include "otl/app/commands.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/session/teardown.hpp"
#include "otl/sshconfig/ssh_config.hpp"
#include "otl/store/connection_delete.hpp"
#include "otl/store/connection_save.hpp"

namespace otl::app {

void register_connection_commands(CommandRegistry& registry) {
  registry.bind_sync("connections_list", [](CommandContext& ctx, const CommandArgs&) {
    return reply(store::connections_list_command(ctx.state->config_store));
  });

  registry.bind_sync(
      "connection_save",
      [](CommandContext& ctx, const CommandArgs& args) {
        return reply(
            store::connection_save_command(ctx.state->config_store, args.record<store::ConnectionInput>("input")));
      },
      record_decoder<store::ConnectionInput>());

  registry.bind_sync("connection_set_restore_forwards", [](CommandContext& ctx, const CommandArgs& args) {
    return reply(store::connection_set_restore_forwards_command(ctx.state->config_store, args.string("id"),
                                                                 args.boolean("enabled")),
                 true);
  });

  registry.bind_sync("ssh_config_preview", [](CommandContext&, const CommandArgs&) {
    // Never fails: text that is not UTF-8 (a path) is written with replacement characters.
    return Reply::json_text(sshconfig::ssh_config_preview().dump(-1, ' ', false, json::Json::error_handler_t::replace));
  });

  registry.bind_sync("ssh_config_import", [](CommandContext& ctx, const CommandArgs& args) {
    return reply(sshconfig::ssh_config_import_command(ctx.state->config_store, args.strings("names")));
  });

  registry.bind_async("connection_delete", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    const std::string id = args.string("id");
    // No live session is no obstacle: the teardown's clean-up has run all the same.
    auto closed = co_await session::close_session(session_context(ctx.state), id);
    if (!closed && closed.error() != session::kSessionNotFound) co_return reply(std::move(closed));
    auto state = ctx.state;
    auto delete_saved = [state, id] { return store::delete_connection(state->config_store, id); };
    auto removed = co_await runtime().run_blocking(std::move(delete_saved));
    // A connect that was in flight at the first teardown registers its session after it, as
    // long as it still found the profile; once the profile is gone, this second teardown ends
    // what it registered, and a later connect finds no profile and closes what it opened.
    auto late = co_await session::close_session(session_context(ctx.state), id);
    if (!removed) co_return reply(std::move(removed));
    if (!late && late.error() != session::kSessionNotFound) co_return reply(std::move(late));
    co_return reply(std::move(removed));
  });
}

}  // namespace otl::app
