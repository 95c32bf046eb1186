// The terminal commands (session domain): remote terminals on the connection's SSH session,
// local terminals on pseudo-terminals, and the commands that act on either kind by id.
#include "otl/app/commands.hpp"
#include "otl/terminal/commands.hpp"
#include "otl/terminal/local.hpp"
#include "otl/terminal/records.hpp"
#include "otl/terminal/remote.hpp"

namespace otl::app {

void register_terminal_commands(CommandRegistry& registry) {
  using terminal::map_terminal_error;
  registry.bind_async("terminal_open", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await terminal::open_remote_terminal(ctx.state, args.string("connectionId"), args.u32("cols"),
                                                            args.u32("rows"), args.channel("onData"),
                                                            args.channel("onControl")),
                    map_terminal_error);
  });
  // Runs straight through: the pseudo-terminal and thread starts are short blocking calls.
  registry.bind_async("local_terminal_open", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(terminal::open_local_terminal(ctx.state, args.u32("cols"), args.u32("rows"),
                                                  args.channel("onData"), args.channel("onControl")),
                    map_terminal_error);
  });
  registry.bind_async("terminal_write", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto write = std::any_cast<std::shared_ptr<terminal::AdmittedWrite>>(std::exchange(ctx.admission, {}));
    co_return reply(co_await terminal::terminal_write_command(ctx.state, args.string("terminalId"), std::move(write)),
                    map_terminal_error);
  });
  // The write joins its terminal's input queue as the call arrives, in the page's order.
  registry.admit("terminal_write", [](const CommandArgs& args) -> std::any {
    return terminal::admit_terminal_write(args.string("terminalId"), args.string("data"));
  });
  registry.bind_async("terminal_resize", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await terminal::terminal_resize_command(ctx.state, args.string("terminalId"),
                                                               args.u32("cols"), args.u32("rows")),
                    map_terminal_error);
  });
  registry.bind_async("terminal_close", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_await terminal::terminal_close_command(ctx.state, args.string("terminalId"));
    co_return Reply::value(json::Json(nullptr));
  });
  registry.bind_async("terminal_close_all", [](CommandContext ctx, CommandArgs) -> asio::awaitable<Reply> {
    co_return Reply::value(json::Json(co_await terminal::terminal_close_all_command(ctx.state)));
  });
}

}  // namespace otl::app
