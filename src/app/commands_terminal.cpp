// The terminal commands (session domain): remote terminals on the connection's SSH session.
#include "otl/app/commands.hpp"
#include "otl/terminal/local.hpp"
#include "otl/terminal/records.hpp"
#include "otl/terminal/remote.hpp"

namespace otl::app {

void register_terminal_commands(CommandRegistry& registry) {
  registry.bind_async("terminal_open", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto opened = co_await terminal::open_remote_terminal(ctx.state, args.string("connectionId"), args.u32("cols"),
                                                          args.u32("rows"), args.channel("onData"),
                                                          args.channel("onControl"));
    if (!opened) co_return Reply(terminal::map_terminal_error(opened.error()));
    co_return Reply::value(terminal::open_result_json(*opened));
  });
  // Runs straight through: the pseudo-terminal and thread starts are short blocking calls.
  registry.bind_async("local_terminal_open", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto opened = terminal::open_local_terminal(ctx.state, args.u32("cols"), args.u32("rows"), args.channel("onData"),
                                                args.channel("onControl"));
    if (!opened) co_return Reply(terminal::map_terminal_error(opened.error()));
    co_return Reply::value(terminal::open_result_json(*opened));
  });
}

}  // namespace otl::app
