// The filesystem domain: the remote file commands over the SFTP session of a live session,
// and the local file commands.
#include "otl/app/commands.hpp"
#include "otl/files/local.hpp"
#include "otl/files/remote.hpp"

namespace otl::app {
namespace {

// A remote name need not be UTF-8: such bytes are shown replaced rather than failing the
// whole answer.
Reply settle(files::FileOutcome outcome) {
  if (auto* error = std::get_if<AppError>(&outcome)) return Reply(std::move(*error));
  if (auto* text = std::get_if<files::JsonText>(&outcome)) return Reply::json_text(std::move(text->text));
  return Reply::json_text(
      std::get<json::OrderedJson>(outcome).dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace));
}

}  // namespace

void register_filesystem_commands(CommandRegistry& registry) {
  registry.bind_async("sftp_list", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_list_command(ctx.state->sessions, args.string("connectionId"),
                                                       args.string("path")));
  });
  registry.bind_async("sftp_stat", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_stat_command(ctx.state->sessions, args.string("connectionId"),
                                                       args.string("path")));
  });
  registry.bind_async("sftp_realpath", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_realpath_command(ctx.state->sessions, args.string("connectionId"),
                                                           args.string("path")));
  });
  registry.bind_async("sftp_read", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_read_command(ctx.state->sessions, args.string("connectionId"),
                                                       args.string("path"), args.opt_u64("maxBytes"),
                                                       args.opt_boolean("truncate").value_or(false)));
  });
  registry.bind_async("sftp_write", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_write_command(ctx.state->sessions, args.string("connectionId"),
                                                        args.string("path"), args.string("base64"),
                                                        args.opt_u64("expectedMtime"), args.opt_u32("mode")));
  });
  registry.bind_async("sftp_mkdir", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_mkdir_command(ctx.state->sessions, args.string("connectionId"),
                                                        args.string("path"),
                                                        args.opt_boolean("recursive").value_or(false)));
  });
  registry.bind_async("sftp_rename", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_rename_command(ctx.state->sessions, args.string("connectionId"),
                                                         args.string("oldPath"), args.string("newPath"),
                                                         args.opt_boolean("overwrite").value_or(false)));
  });
  registry.bind_async("sftp_remove", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::sftp_remove_command(ctx.state->sessions, args.string("connectionId"),
                                                         args.string("path"),
                                                         args.opt_boolean("recursive").value_or(false)));
  });

  registry.bind_async("local_fs_home", [](CommandContext, CommandArgs) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_home_command());
  });
  registry.bind_async("local_fs_list", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_list_command(args.string("path")));
  });
  registry.bind_async("local_fs_stat", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_stat_command(args.string("path")));
  });
  registry.bind_async("local_fs_realpath", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_realpath_command(args.string("path")));
  });
  registry.bind_async("local_fs_read", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_read_command(args.string("path"), args.opt_u64("maxBytes"),
                                                           args.opt_boolean("truncate").value_or(false)));
  });
  registry.bind_async("local_fs_write", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_write_command(args.string("path"), args.string("base64"),
                                                            args.opt_u64("expectedMtime"), args.opt_u32("mode")));
  });
  registry.bind_async("local_fs_mkdir", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_mkdir_command(args.string("path"),
                                                            args.opt_boolean("recursive").value_or(false)));
  });
  registry.bind_async("local_fs_rename", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_rename_command(args.string("oldPath"), args.string("newPath"),
                                                             args.opt_boolean("overwrite").value_or(false)));
  });
  registry.bind_async("local_fs_remove", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return settle(co_await files::local_fs_remove_command(args.string("path"),
                                                             args.opt_boolean("recursive").value_or(false)));
  });
}

}  // namespace otl::app
