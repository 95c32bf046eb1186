// The transfer domain: the station's state and settings commands, adding entries, staging
// uploads, sending, cancelling and retrying jobs, removing entries and clearing the station.
#include <exception>

#include "otl/app/commands.hpp"
#include "otl/core/write_order.hpp"
#include "otl/transfer/add.hpp"
#include "otl/transfer/clear.hpp"
#include "otl/transfer/jobs.hpp"
#include "otl/transfer/send.hpp"
#include "otl/transfer/settings.hpp"
#include "otl/transfer/staging.hpp"

namespace otl::app {
namespace {

// The station in the application state's slot; the slot's lock is held only to copy it.
Result<std::shared_ptr<transfer::TransferStation>> get_transfer_station(AppState& state) {
  // The lock itself can fail, so slot is a Result around the guard: one star reaches the guard,
  // two reach the shared_ptr. A failed lock and an empty slot both answer with the code internal.
  auto slot = state.transfer_station.lock();
  if (!slot) return err(coded("internal", slot.error()));
  if (!**slot) return err(coded("internal", "Transfer station is not initialized"));
  // The copied shared_ptr keeps the station alive once the guard is gone, so callers can hold it
  // across a suspension or inside a job on the blocking pool.
  return **slot;
}

// Runs a station body on the blocking pool. A body that could not complete answers
// "Transfer task failed: {what}", uncoded, which map_transfer_error gives the code internal.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_station_job(F body) {
  // An error that the body returns passes through as it is; only an exception becomes text here.
  // Both handlers answer with err of a string, so F has to return a Result that can take one. For
  // example, a thrown runtime_error("disk full") gives "Transfer task failed: disk full".
  try {
    co_return co_await runtime().run_blocking(std::move(body));
  } catch (const std::exception& e) {
    co_return err(std::string("Transfer task failed: ") + e.what());
  } catch (...) {
    co_return err("Transfer task failed: unknown failure");
  }
}

asio::awaitable<Reply> settings_set_body(CommandContext ctx, CommandArgs args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  // The captures are filled before the job starts, so the job holds its own station pointer and
  // values and touches neither ctx nor args from the pool's thread. Either setting may be absent;
  // both go on in one call.
  auto apply = [station = *station, dir = args.opt_string("stationDir"), quota = args.opt_u64("quotaBytes")] {
    return transfer::apply_transfer_settings(*station, dir, quota);
  };
  co_return reply(co_await run_station_job(std::move(apply)), transfer::map_transfer_error);
}

asio::awaitable<Reply> add_remote_body(CommandContext ctx, CommandArgs args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  // transfer_add_remote is awaited directly instead of through run_station_job, so the "Transfer
  // task failed" wrapping does not apply to it.
  co_return reply(co_await transfer::transfer_add_remote(*station, args.string("connectionId"), args.strings("paths")),
                  transfer::map_transfer_error);
}

// The local checks, directories and index writes run on the blocking pool.
asio::awaitable<Reply> add_local_body(CommandContext ctx, CommandArgs args, bool native) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  // add_local_entries receives the shared_ptr itself, not a reference to the station as the
  // settings job does. The native flag is the only difference between the two commands that share
  // this body.
  auto add = [station = *station, paths = args.strings("paths"), native] {
    return transfer::add_local_entries(station, paths, native);
  };
  co_return reply(co_await run_station_job(std::move(add)), transfer::map_transfer_error);
}

// ---- staging uploads ----------------------------------------------------------------------

// Two small creations under both station locks, on the main thread.
Reply stage_begin_body(CommandContext& ctx, const CommandArgs& args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) return Reply(command_error_from_text(station.error()));
  // The first star opens the Result and the second the shared_ptr. The local copy owns the station
  // for the length of the call.
  return reply(transfer::begin_staging_upload(**station, args.string("name"), args.u64("size")),
               transfer::map_transfer_error);
}

// A staging step's one-member answer, {"<key>": value}.
template <class T>
Result<json::OrderedJson> answer_member(Result<T> r, const char* key) {
  // An error leaves the function at this line, so the object is built only for a success. A Result
  // holding 4096 with the key "received" becomes {"received": 4096}.
  OTL_ASSIGN(auto value, std::move(r));
  json::OrderedJson answer;
  answer[key] = value;
  return answer;
}

// A staging upload's chunks join its queue as the calls arrive and are written in that order
// by one writer at a time (see otl/core/write_order.hpp).
using StageChunkWrite = AdmittedWrite<json::OrderedJson>;

// Runs as the call arrives, ahead of stage_chunk_body. The queue key is built from the upload's
// id, so "a1" gives "staging/a1" and chunks of different uploads do not share a queue. The
// returned any must hold exactly a shared_ptr to StageChunkWrite, or the any_cast in
// stage_chunk_body throws.
std::any admit_stage_chunk(CommandArgs& args) {
  return admit_ordered_write<json::OrderedJson>("staging/" + args.string("stagingId"), args.take_string("base64"),
                                                "Transfer task failed: the chunk was cancelled");
}

asio::awaitable<StageChunkWrite::Writer> open_stage_chunk_writer(std::shared_ptr<transfer::TransferStation> station,
                                                                 std::string id) {
  // The writer may be called for many chunks, so it copies station and id into each job and moves
  // only the text, which belongs to a single chunk.
  co_return [station, id](std::string text) {
    auto write_chunk = [station, id, text = std::move(text)] {
      return answer_member(transfer::write_staging_chunk(*station, id, text), "received");
    };
    // Returned without being awaited. run_station_job takes the body by value, so the awaitable
    // owns the job and does not refer to locals of this call.
    return run_station_job(std::move(write_chunk));
  };
}

asio::awaitable<Result<json::OrderedJson>> settle_stage_chunk(std::shared_ptr<transfer::TransferStation> station,
                                                              std::string id, std::shared_ptr<StageChunkWrite> write) {
  // settle gets a way to open a writer, not an open writer, which leaves the opening to the queue.
  // The write parameter is held by this coroutine's frame until settling has ended.
  auto settling = write->settle([station, id] { return open_stage_chunk_writer(station, id); });
  co_return co_await std::move(settling);
}

// Second half of a chunk's path: admit_stage_chunk has already queued the text, and this waits for
// its outcome and answers {"received": value}. Taking the admission out of ctx before anything can
// return leaves the local pointer as the handler's only hold on the chunk, so an early return lets
// go of it.
asio::awaitable<Reply> stage_chunk_body(CommandContext ctx, CommandArgs args) {
  // Dropped unwritten on a refusal here, the chunk is skipped by the queue.
  auto write = std::any_cast<std::shared_ptr<StageChunkWrite>>(std::exchange(ctx.admission, {}));
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  co_return reply(co_await settle_stage_chunk(*station, args.string("stagingId"), std::move(write)),
                  transfer::map_transfer_error);
}

asio::awaitable<Reply> stage_finish_body(CommandContext ctx, CommandArgs args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  // The id is copied into the job along with the station, so the job does not depend on the call's
  // arguments.
  auto finish = [station = *station, id = args.string("stagingId")] {
    return transfer::finish_staging_upload(*station, id);
  };
  co_return reply(co_await run_station_job(std::move(finish)), transfer::map_transfer_error);
}

asio::awaitable<Reply> stage_abort_body(CommandContext ctx, CommandArgs args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  auto abort_upload = [station = *station, id = args.string("stagingId")] {
    // The outcome is wrapped in a Result only to fit answer_member. A false is therefore a normal
    // answer, {"removed": false}, and an error can come only from an exception caught by
    // run_station_job.
    return answer_member(Result<bool>(transfer::abort_staging_upload(*station, id)), "removed");
  };
  co_return reply(co_await run_station_job(std::move(abort_upload)), transfer::map_transfer_error);
}

// Sending, cancelling, retrying, removing and clearing.
void register_transfer_send_commands(CommandRegistry& registry) {
  // Sending takes two commands. This one receives the connection, target directory and entries;
  // transfer_execute_send then refers to the plan by planId and adds the decisions, without
  // repeating the rest.
  registry.bind_async("transfer_plan_send", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto station = get_transfer_station(*ctx.state);
    if (!station) co_return Reply(command_error_from_text(station.error()));
    co_return reply(co_await transfer::transfer_plan_send(*station, args.string("connectionId"),
                                                          args.string("targetDir"), args.strings("entryIds")),
                    transfer::map_transfer_error);
  });
  registry.bind_async(
      "transfer_execute_send",
      [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
        auto station = get_transfer_station(*ctx.state);
        if (!station) co_return Reply(command_error_from_text(station.error()));
        // The decisions are read from args while the captures are filled, so the job starts with
        // complete records. Their type must match the record_decoder given below.
        auto execute = [station = *station, plan_id = args.string("planId"),
                        decisions = args.record<std::vector<transfer::SendDecision>>("decisions")] {
          return transfer::execute_send_plan(station, plan_id, decisions);
        };
        co_return reply(co_await run_station_job(std::move(execute)), transfer::map_transfer_error);
      },
      record_decoder<std::vector<transfer::SendDecision>>());
  registry.bind_sync("transfer_cancel_job", [](CommandContext& ctx, const CommandArgs& args) {
    auto station = get_transfer_station(*ctx.state);
    // Both returns spell out Reply because a lambda without a declared return type must deduce the
    // same type from each.
    if (!station) return Reply(command_error_from_text(station.error()));
    // The value returned by the cancel call is the whole answer, with no error mapping; the one
    // error built here is for a station that cannot be had.
    return Reply::value(json::Json(transfer::cancel_transfer_job(**station, args.string("jobId"))));
  });
  registry.bind_sync("transfer_cancel_batch", [](CommandContext& ctx, const CommandArgs& args) {
    auto station = get_transfer_station(*ctx.state);
    if (!station) return Reply(command_error_from_text(station.error()));
    return Reply::value(json::Json(transfer::cancel_transfer_batch(**station, args.string("batchId"))));
  });
  registry.bind_async("transfer_retry_fetch", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto station = get_transfer_station(*ctx.state);
    if (!station) co_return Reply(command_error_from_text(station.error()));
    co_return reply(co_await transfer::transfer_retry_fetch(*station, args.string("entryId")),
                    transfer::map_transfer_error);
  });
  registry.bind_async("transfer_remove_entry", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto station = get_transfer_station(*ctx.state);
    if (!station) co_return Reply(command_error_from_text(station.error()));
    // Removal is an ordinary blocking call, so it goes to the pool, unlike the retry above and the
    // clear below, which are awaited as coroutines.
    auto remove = [station = *station, id = args.string("entryId")] {
      return transfer::remove_transfer_entry(*station, id);
    };
    co_return reply(co_await run_station_job(std::move(remove)), transfer::map_transfer_error);
  });
  registry.bind_async("transfer_clear", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto station = get_transfer_station(*ctx.state);
    if (!station) co_return Reply(command_error_from_text(station.error()));
    // The caller's cancelRunning choice is passed on as it is; no jobs are cancelled in this
    // handler itself.
    co_return reply(co_await transfer::transfer_clear(*station, args.boolean("cancelRunning")),
                    transfer::map_transfer_error);
  });
}

}  // namespace

// Entry point of the domain, and the only function here visible outside the file. The send group
// is bound by the helper above, the rest below.
void register_transfer_commands(CommandRegistry& registry) {
  register_transfer_send_commands(registry);
  registry.bind_sync("transfer_snapshot", [](CommandContext& ctx, const CommandArgs&) {
    auto station = get_transfer_station(*ctx.state);
    if (!station) return Reply(command_error_from_text(station.error()));
    return Reply::value(transfer::to_ordered_json(transfer::transfer_snapshot(**station)));
  });
  registry.bind_sync("transfer_subscribe", [](CommandContext& ctx, const CommandArgs& args) {
    auto station = get_transfer_station(*ctx.state);
    if (!station) return Reply(command_error_from_text(station.error()));
    // The command's own answer is just null; the channel is what the station is given for the
    // subscription.
    transfer::transfer_subscribe(**station, args.channel("channel"));
    return Reply::value(json::Json(nullptr));
  });
  registry.bind_sync("transfer_settings_get", [](CommandContext& ctx, const CommandArgs&) {
    auto station = get_transfer_station(*ctx.state);
    if (!station) return Reply(command_error_from_text(station.error()));
    return Reply::value(transfer::to_ordered_json(transfer::transfer_settings_get(**station)));
  });
  registry.bind_async("transfer_settings_set", settings_set_body);
  registry.bind_async("transfer_add_remote", add_remote_body);
  // This lambda and the next exist to fix the native flag, since a bound handler receives only the
  // context and the arguments.
  registry.bind_async("transfer_add_local_native", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return co_await add_local_body(std::move(ctx), std::move(args), true);
  });
  registry.bind_async("transfer_add_local_virtual", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return co_await add_local_body(std::move(ctx), std::move(args), false);
  });
  registry.bind_sync("transfer_stage_local_begin", stage_begin_body);
  registry.bind_async("transfer_stage_local_chunk", stage_chunk_body);
  // Must carry the same name as the binding above. Without this admission ctx.admission would be
  // empty and the any_cast in stage_chunk_body would throw.
  registry.admit("transfer_stage_local_chunk", admit_stage_chunk);
  registry.bind_async("transfer_stage_local_finish", stage_finish_body);
  registry.bind_async("transfer_stage_local_abort", stage_abort_body);
}

}  // namespace otl::app
