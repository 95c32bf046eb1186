// The session domain's connect, status, disconnect and exec commands, and the start-up
// reconnect of the remembered sessions.

#include "otl/app/commands.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/session/commands.hpp"
#include "otl/session/connect_request.hpp"
#include "otl/session/teardown.hpp"

namespace otl::app {


// Binds the session commands and fills two lifecycle hooks of the registry. Each handler and hook
// makes a session_context from the shared application state and awaits one session coroutine with
// it, so nothing is remembered here between calls. The handlers turn the outcome into a Reply,
// while the hooks return nothing to a page.
void register_session_commands(CommandRegistry& registry) {
  registry.bind_async("ssh_connect", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await session::ssh_connect_command(session_context(ctx.state), args.string("host"),
                                                          args.u16("port"), args.string("username"),
                                                          args.string("password"), args.opt_string("credentialName")));
  });
  registry.bind_async(
      "session_connect",
      [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
        // The record is taken from the arguments first and then moved on, since the request is
        // needed only once. Its type must match the record_decoder given with this binding.
        auto request = args.record<session::ConnectRequest>("request");
        co_return reply(co_await session::session_connect_command(session_context(ctx.state), std::move(request)));
      },
      record_decoder<session::ConnectRequest>());
  registry.bind_async("session_status", [](CommandContext ctx, CommandArgs) -> asio::awaitable<Reply> {
    co_return reply(co_await session::session_status_command(session_context(ctx.state)));
  });
  registry.bind_async("ssh_disconnect", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await session::ssh_disconnect_command(session_context(ctx.state), args.string("connectionId")));
  });
  registry.bind_async("exec", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    // No default for the timeout or the byte limit is filled in here; exec_command decides what an
    // absent one means.
    co_return reply(co_await session::exec_command(session_context(ctx.state), args.string("connectionId"),
                                                   args.string("command"), args.opt_u64("timeoutMs"),
                                                   args.opt_u64("maxBytes")));
  });
  // The hook owns its shared_ptr by value, so the state outlives each suspension of the restore.
  registry.lifecycle.restore_active_sessions = [](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    co_await session::restore_active_sessions(session_context(std::move(state)));
  };
  // The caller picks the time bound, which is handed on unchanged.
  registry.lifecycle.end_sessions = [](std::shared_ptr<AppState> state,
                                       std::chrono::milliseconds bound) -> asio::awaitable<void> {
    co_await session::end_all_sessions(session_context(std::move(state)), bound);
  };
}

}  // namespace otl::app
