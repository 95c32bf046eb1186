// The filesystem domain: the remote file commands over the SFTP session of a live session,
// and the local file commands.
#include <utility>

#include "otl/app/commands.hpp"
#include "otl/core/write_order.hpp"
#include "otl/files/local.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/records.hpp"
#include "otl/files/remote.hpp"
#include "otl/files/transfer.hpp"

namespace otl::app {
namespace {

// The local upload and download bodies, run on the blocking pool by files::run_local; built
// outside the coroutines: g++ 12 mishandles lambda captures made inside them.
std::function<Result<files::UploadBeginResult>()> upload_begin_body(std::shared_ptr<AppState> state, std::string path,
                                                                    std::uint64_t size, bool overwrite) {
  // The closure owns the path and a reference to the state, so it can run on another thread
  // without relying on the coroutine that asked for it.
  return [state, path = std::move(path), size, overwrite] {
    return files::local_fs_upload_begin(*state, path, size, overwrite);
  };
}
// `chunk` is Base64 text, or the bytes (from the upload slots, or decoded ahead).
std::function<Result<files::UploadChunkResult>()> upload_chunk_body(std::shared_ptr<AppState> state, std::string id,
                                                                    files::UploadChunkData chunk) {
  return [state, id = std::move(id), chunk = std::move(chunk)]() mutable {
    // take() gives the data together with a flag that says whether it is already bytes. The flag
    // picks the entry point, so decoded data is not put through Base64 decoding a second time.
    auto [data, raw] = chunk->take();
    if (raw) return files::local_fs_upload_chunk_bytes(*state, id, data);
    return files::local_fs_upload_chunk(*state, id, data);
  };
}
// An upload's chunks join its queue as the calls arrive and are written in that order by one
// writer at a time (see otl/core/write_order.hpp), so the page may keep several in flight.
using ChunkWrite = AdmittedWrite<files::UploadChunkResult, files::UploadChunkData>;
// What a chunk call's admission hands its body: its place in the queue and its chunk, which
// the body decodes before it waits for its turn.
struct AdmittedChunk {
  // The call's place in its upload's queue, which the settle functions below turn into the chunk's
  // result.
  std::shared_ptr<ChunkWrite> write;
  // The same object the queue received, so decoding it through this pointer is also seen by the
  // writer that reaches it.
  files::UploadChunkData chunk;
};
// Runs as the command's admission step. The key selects the queue: all chunks of one upload must
// produce the same key, and two uploads must never share one, or their chunks would be put in a
// single order.
AdmittedChunk admit_chunk(const std::string& key, CommandArgs& args) {
  const bool raw = args.raw_content();
  // The content is taken out of args here, so the handler that runs later must get the chunk from
  // the admission and not from "base64".
  auto chunk = std::make_shared<files::UploadChunk>(args.take_string("base64"), raw);
  auto write = admit_ordered_write<files::UploadChunkResult, files::UploadChunkData>(key, chunk,
                                                                                     "The upload chunk was cancelled");
  return AdmittedChunk{std::move(write), std::move(chunk)};
}

// Parameters are passed by value because a coroutine keeps them in its frame, where references
// could dangle. The writer it returns has its own copies, as it lives on after this coroutine
// ends.
asio::awaitable<ChunkWrite::Writer> open_local_chunk_writer(std::shared_ptr<AppState> state, std::string id) {
  co_return [state, id](files::UploadChunkData chunk) {
    // One writer may serve several chunks, so state and id are copied for each call and only the
    // chunk is moved.
    return files::run_local(upload_chunk_body(state, id, std::move(chunk)));
  };
}
// The remote counterpart: it hands back the SFTP upload call itself instead of a body for
// run_local, and it needs the connection id along with the upload id.
asio::awaitable<ChunkWrite::Writer> open_remote_chunk_writer(std::shared_ptr<AppState> state,
                                                              std::string connection_id, std::string id) {
  co_return [state, connection_id, id](files::UploadChunkData chunk) {
    auto [data, raw] = chunk->take();
    // As in the local body, the flag decides between the call for bytes and the one for Base64
    // text.
    if (raw) return files::sftp_upload_chunk_bytes(state, connection_id, id, std::move(data));
    return files::sftp_upload_chunk(state, connection_id, id, std::move(data));
  };
}
asio::awaitable<Result<files::UploadChunkResult>> settle_local_chunk(std::shared_ptr<AppState> state, std::string id,
                                                                     std::shared_ptr<ChunkWrite> write) {
  // What settle receives is a function that opens a writer, not an open writer. It captures
  // copies, so it does not depend on this frame's parameters.
  auto settling = write->settle([state, id] { return open_local_chunk_writer(state, id); });
  co_return co_await std::move(settling);
}
asio::awaitable<Result<files::UploadChunkResult>> settle_remote_chunk(std::shared_ptr<AppState> state,
                                                                      std::string connection_id, std::string id,
                                                                      std::shared_ptr<ChunkWrite> write) {
  auto settling =
      write->settle([state, connection_id, id] { return open_remote_chunk_writer(state, connection_id, id); });
  co_return co_await std::move(settling);
}
// Takes the admission over and decodes the chunk's text now, unless a writer already did.
std::shared_ptr<ChunkWrite> taken_chunk(CommandContext& ctx) {
  // The exchange leaves ctx.admission empty, so an admission can be taken only once. If no
  // admission step ran, any_cast throws std::bad_any_cast, so a chunk command needs both its
  // bind_async and its admit registration.
  auto admitted = std::any_cast<AdmittedChunk>(std::exchange(ctx.admission, {}));
  // This happens in each call before it waits for its turn, so the decoding of one chunk need not
  // wait until the chunks ahead of it are written.
  admitted.chunk->prepare();
  return std::move(admitted.write);
}

// Needs only the upload id, since the path and size were given when the upload began.
std::function<Result<files::FileStat>()> upload_finish_body(std::shared_ptr<AppState> state, std::string id) {
  return [state, id = std::move(id)] { return files::local_fs_upload_finish(*state, id); };
}
std::function<Result<files::UploadAbortResult>()> upload_abort_body(std::shared_ptr<AppState> state, std::string id) {
  // The abort returns a plain value; wrapping it in a successful Result gives the body the shape
  // run_local takes.
  return [state, id = std::move(id)] { return Result<files::UploadAbortResult>(files::local_fs_upload_abort(*state, id)); };
}
// Takes no state, unlike the upload bodies: a local download is one call that gets everything it
// needs from its arguments.
std::function<Result<files::DownloadResult>()> download_body(std::string path, std::string file_name, bool overwrite) {
  return [path = std::move(path), file_name = std::move(file_name), overwrite] {
    return files::local_fs_download(path, file_name, overwrite);
  };
}

}  // namespace

// Registers the remote commands, their local counterparts, and then the upload and download
// commands. The error mapper is chosen per command: most remote ones use map_file_error and most
// local ones map_local_fs_error, but sftp_write has a mapper of its own and local_download_dir
// uses map_file_error. The argument names are the keys the page sends, so they have to agree with
// the command table.
void register_filesystem_commands(CommandRegistry& registry) {
  using files::map_file_error;
  using files::map_local_fs_error;
  // ctx and args are taken by value and so live in the coroutine frame; that keeps the state, and
  // the sessions inside it, alive while the SFTP call is awaited.
  registry.bind_async("sftp_list", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(
        co_await files::sftp_list_command(ctx.state->sessions, args.string("connectionId"), args.string("path")),
        map_file_error);
  });
  registry.bind_async("sftp_stat", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(
        co_await files::sftp_stat_command(ctx.state->sessions, args.string("connectionId"), args.string("path")),
        map_file_error);
  });
  registry.bind_async("sftp_realpath", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(
        co_await files::sftp_realpath_command(ctx.state->sessions, args.string("connectionId"), args.string("path")),
        map_file_error);
  });
  // An absent maxBytes is passed on as absent, so no default size is chosen here, whereas an
  // absent truncate means false.
  registry.bind_async("sftp_read", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_read_command(ctx.state->sessions, args.string("connectionId"),
                                                      args.string("path"), args.opt_u64("maxBytes"),
                                                      args.opt_boolean("truncate").value_or(false)),
                    map_file_error);
  });
  // expectedMtime and mode stay optional all the way into the command, which can therefore tell
  // "not given" from 0.
  registry.bind_async("sftp_write", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_write_command(ctx.state->sessions, args.string("connectionId"),
                                                       args.string("path"), args.string("base64"),
                                                       args.opt_u64("expectedMtime"), args.opt_u32("mode")),
                    files::map_sftp_write_error);
  });
  registry.bind_async("sftp_mkdir", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_mkdir_command(ctx.state->sessions, args.string("connectionId"),
                                                       args.string("path"),
                                                       args.opt_boolean("recursive").value_or(false)),
                    map_file_error);
  });
  // An absent overwrite means false, so replacing an existing target has to be asked for; the same
  // goes for recursive in sftp_mkdir and sftp_remove.
  registry.bind_async("sftp_rename", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_rename_command(ctx.state->sessions, args.string("connectionId"),
                                                        args.string("oldPath"), args.string("newPath"),
                                                        args.opt_boolean("overwrite").value_or(false)),
                    map_file_error);
  });
  registry.bind_async("sftp_remove", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_remove_command(ctx.state->sessions, args.string("connectionId"),
                                                        args.string("path"),
                                                        args.opt_boolean("recursive").value_or(false)),
                    map_file_error);
  });

  // From here to local_fs_remove the handlers ignore their context: they use no session and no
  // shared state, and take no connectionId.
  registry.bind_async("local_fs_home", [](CommandContext, CommandArgs) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_home_command(), map_local_fs_error);
  });
  registry.bind_async("local_fs_list", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_list_command(args.string("path")), map_local_fs_error);
  });
  registry.bind_async("local_fs_stat", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_stat_command(args.string("path")), map_local_fs_error);
  });
  registry.bind_async("local_fs_realpath", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_realpath_command(args.string("path")), map_local_fs_error);
  });
  registry.bind_async("local_fs_read", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_read_command(args.string("path"), args.opt_u64("maxBytes"),
                                                          args.opt_boolean("truncate").value_or(false)),
                    map_local_fs_error);
  });
  // Takes the same arguments as sftp_write apart from the connection, but its errors go through
  // the general local mapper.
  registry.bind_async("local_fs_write", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_write_command(args.string("path"), args.string("base64"),
                                                           args.opt_u64("expectedMtime"), args.opt_u32("mode")),
                    map_local_fs_error);
  });
  registry.bind_async("local_fs_mkdir", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_mkdir_command(args.string("path"),
                                                           args.opt_boolean("recursive").value_or(false)),
                    map_local_fs_error);
  });
  registry.bind_async("local_fs_rename", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_rename_command(args.string("oldPath"), args.string("newPath"),
                                                            args.opt_boolean("overwrite").value_or(false)),
                    map_local_fs_error);
  });
  // Without recursive the flag is passed as false, as in the remote version.
  registry.bind_async("local_fs_remove", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::local_fs_remove_command(args.string("path"),
                                                            args.opt_boolean("recursive").value_or(false)),
                    map_local_fs_error);
  });

  // The size is a required argument and has to be known before the first chunk is sent. The call
  // gets the whole state instead of just the sessions, as do the other SFTP upload commands.
  registry.bind_async("sftp_upload_begin", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_upload_begin(ctx.state, args.string("connectionId"),
                                                                    args.string("path"), args.u64("size"),
                                                                    args.opt_boolean("overwrite").value_or(false)),
                    map_file_error);
  });
  registry.bind_async("sftp_upload_chunk", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    // Only the ids are still read from args below; the content left args at admission.
    auto write = taken_chunk(ctx);
    co_return reply(co_await settle_remote_chunk(ctx.state, args.string("connectionId"), args.string("uploadId"),
                                                 std::move(write)),
                    map_file_error);
  });
  // The key is made of both ids, for example "sftp-upload/c1/u7" for connection c1 and upload u7,
  // so equal upload ids on two connections get separate queues. The prefix keeps them apart from
  // local uploads.
  registry.admit("sftp_upload_chunk", [](CommandArgs& args) -> std::any {
    return admit_chunk("sftp-upload/" + args.string("connectionId") + "/" + args.string("uploadId"), args);
  });
  // Only the two chunk commands have an admission step; begin, finish and abort do not take a
  // place in the chunk queue here.
  registry.bind_async("sftp_upload_finish", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_upload_finish(ctx.state, args.string("connectionId"),
                                                                     args.string("uploadId")),
                    map_file_error);
  });
  registry.bind_async("sftp_upload_abort", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    // The remote abort yields a plain value and not a Result, so the reply is built directly from
    // it and no error mapper is involved.
    co_return Reply::value(json::to_ordered_json(
        co_await files::sftp_upload_abort(ctx.state, args.string("connectionId"), args.string("uploadId"))));
  });
  // The closure comes from upload_begin_body instead of being written in place, which keeps its
  // captures out of the coroutine.
  registry.bind_async("local_fs_upload_begin", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::run_local(upload_begin_body(ctx.state, args.string("path"), args.u64("size"),
                                                                args.opt_boolean("overwrite").value_or(false))),
                    map_local_fs_error);
  });
  // Follows the same steps as sftp_upload_chunk, with the upload id alone naming the target.
  registry.bind_async("local_fs_upload_chunk", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto write = taken_chunk(ctx);
    co_return reply(co_await settle_local_chunk(ctx.state, args.string("uploadId"), std::move(write)),
                    map_local_fs_error);
  });
  registry.admit("local_fs_upload_chunk", [](CommandArgs& args) -> std::any {
    // Upload u7 gets the key "local-upload/u7"; there is no connection to tell apart.
    return admit_chunk("local-upload/" + args.string("uploadId"), args);
  });
  registry.bind_async("local_fs_upload_finish", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::run_local(upload_finish_body(ctx.state, args.string("uploadId"))),
                    map_local_fs_error);
  });
  registry.bind_async("local_fs_upload_abort", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    // Although the body itself always reports success, run_local delivers a Result, so this abort
    // goes through reply and the mapper, unlike the remote one.
    co_return reply(co_await files::run_local(upload_abort_body(ctx.state, args.string("uploadId"))),
                    map_local_fs_error);
  });
  // The one synchronous command in this function: it answers directly on the calling thread
  // without a coroutine.
  registry.bind_sync("local_download_dir", [](CommandContext&, const CommandArgs&) {
    return reply(files::ensure_download_dir(), map_file_error);
  });
  // The name of the saved file is an argument of its own and is not derived here from remotePath.
  // An existing file is replaced only if overwrite is given as true.
  registry.bind_async("sftp_download", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return reply(co_await files::sftp_download(ctx.state, args.string("connectionId"),
                                                                args.string("remotePath"), args.string("fileName"),
                                                                args.opt_boolean("overwrite").value_or(false)),
                    map_file_error);
  });
  registry.bind_async("local_fs_download", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    // The copy runs as a blocking body under run_local, while sftp_download is awaited as a
    // coroutine; the arguments otherwise differ only in the source path and the missing
    // connection.
    co_return reply(co_await files::run_local(download_body(args.string("path"), args.string("fileName"),
                                                            args.opt_boolean("overwrite").value_or(false))),
                    map_local_fs_error);
  });
}

}  // namespace otl::app
