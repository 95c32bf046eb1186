// The forward domain: saving a connection's forward definitions, their live status, starting
// one, and the loopback tunnels (stopped by id whatever their kind).
#include "otl/app/commands.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/forward/commands.hpp"
#include "otl/store/connection_save.hpp"

namespace otl::app {

// Binds the command names of the forward domain to handlers that read the named arguments, call
// into store or forward, and wrap the result as a Reply. Saving is synchronous and works on the
// config store alone. The other handlers are coroutines that take context and arguments by value,
// so both stay alive in the coroutine's frame while it is suspended.
void register_forward_commands(CommandRegistry& registry) {
  // The decoder passed at the end and the type named in args.record must stay the same vector
  // type, so change them together.
  registry.bind_sync(
      "forwards_save",
      [](CommandContext& ctx, const CommandArgs& args) {
        return reply(store::forwards_save_command(ctx.state->config_store, args.string("id"),
                                                  args.record<std::vector<store::ForwardDefinition>>("forwards")));
      },
      record_decoder<std::vector<store::ForwardDefinition>>());

  registry.bind_async("forwards_list", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    // asio::awaitable is move-only, hence the std::move when the named one is awaited.
    auto list = forward::forwards_list_command(ctx.state, args.string("id"));
    co_return reply(co_await std::move(list));
  });
  registry.bind_async("forward_start", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto start = forward::forward_start_command(ctx.state, args.string("connectionId"), args.string("forwardId"),
                                                session_closer(ctx.state));
    co_return reply(co_await std::move(start), forward::map_forward_start_error);
  });
  registry.bind_async("tunnel_start", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    // forwardId may be absent here, whereas forward_start reads it as a plain string.
    auto start = forward::tunnel_start_command(ctx.state, args.string("connectionId"), args.u16("localPort"),
                                               args.string("remoteHost"), args.u16("remotePort"),
                                               args.opt_string("forwardId"));
    co_return reply(co_await std::move(start), forward::map_tunnel_start_error);
  });
  registry.bind_async("tunnel_stop", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto stop = forward::tunnel_stop_command(ctx.state, args.string("tunnelId"));
    co_return reply(co_await std::move(stop), forward::map_tunnel_stop_error);
  });
}

}  // namespace otl::app
