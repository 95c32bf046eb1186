// The connection domain: the saved-connection list and the delete (the save, restore-forwards
// and SSH configuration commands are wired here by the connection subsystem).
#include "otl/app/commands.hpp"
#include "otl/store/connection_delete.hpp"

namespace otl::app {
namespace {

constexpr std::string_view kNoSession = "SSH connection not found";

// Ends the connection's live session. Without a teardown from the sessions subsystem nothing
// can have registered a session, unless the registry says otherwise.
asio::awaitable<Result<void>> end_session(std::shared_ptr<LifecycleHooks::SessionTeardown> teardown,
                                          std::shared_ptr<AppState> state, std::string id) {
  if (teardown && *teardown) co_return co_await (*teardown)(state, id);
  bool registered = false;
  {
    auto sessions = co_await state->sessions.lock();
    registered = sessions->count(id) > 0;
  }
  if (registered) co_return err("Session teardown is not available");
  co_return err(std::string(kNoSession));
}

AppError delete_error(const std::string& text) {
  if (text.find("not found") != std::string::npos) return make_command_error("not_found", text);
  return classify_session_error(text);
}

}  // namespace

void register_connection_commands(CommandRegistry& registry) {
  registry.bind_sync("connections_list", [](CommandContext& ctx, const CommandArgs&) {
    auto list = store::connections_list_command(ctx.state->config_store);
    if (!list) return Reply(classify_session_error(list.error()));
    return Reply::json_text(std::move(*list));
  });

  auto teardown = registry.lifecycle.close_session;
  registry.bind_async("connection_delete", [teardown](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    const std::string id = args.string("id");
    auto closed = co_await end_session(teardown, ctx.state, id);
    if (!closed && closed.error() != kNoSession) co_return Reply(delete_error(closed.error()));
    // Keyring work blocks. The work is a named local: g++ 12 destroys a lambda temporary of a
    // co_await expression twice.
    auto state = ctx.state;
    auto work = [state, id] { return store::delete_connection(state->config_store, id); };
    auto removed = co_await runtime().run_blocking(std::move(work));
    if (!removed) co_return Reply(delete_error(removed.error()));
    co_return Reply::value(json::Json(*removed));
  });
}

}  // namespace otl::app
