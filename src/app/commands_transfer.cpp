// The transfer domain: the station's state and settings commands, adding entries, staging
// uploads, sending, cancelling and retrying jobs, removing entries and clearing the station.
#include <exception>

#include "otl/app/commands.hpp"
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
  auto slot = state.transfer_station.lock();
  if (!slot) return err(coded("internal", slot.error()));
  if (!**slot) return err(coded("internal", "Transfer station is not initialized"));
  return **slot;
}

// A blocking body that could not complete is reported with the runtime's description.
std::string task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("Transfer task failed: ") + e.what();
  } catch (...) {
    return "Transfer task failed: unknown failure";
  }
}

asio::awaitable<Reply> settings_set_body(CommandContext ctx, CommandArgs args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  auto apply = [station = *station, dir = args.opt_string("stationDir"), quota = args.opt_u64("quotaBytes")] {
    return transfer::apply_transfer_settings(*station, dir, quota);
  };
  std::exception_ptr failure;
  std::optional<Result<transfer::TransferSettings>> outcome;
  try {
    outcome.emplace(co_await runtime().run_blocking(std::move(apply)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return Reply(make_internal_error(task_failure(failure)));
  if (!*outcome) co_return Reply(transfer::map_transfer_error(std::move(*outcome).error()));
  co_return Reply::value(transfer::to_ordered_json(**outcome));
}

// An add command's answer, or its failure through the station's mapper.
Reply settle_added(Result<transfer::AddEntriesResult> outcome) {
  if (!outcome) return Reply(transfer::map_transfer_error(std::move(outcome).error()));
  return Reply::value(transfer::to_ordered_json(*outcome));
}

asio::awaitable<Reply> add_remote_body(CommandContext ctx, CommandArgs args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  co_return settle_added(co_await transfer::transfer_add_remote(*station, args.string("connectionId"), args.strings("paths")));
}

// The local checks, directories and index writes run on the blocking pool.
asio::awaitable<Reply> add_local_body(CommandContext ctx, CommandArgs args, bool native) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  auto add = [station = *station, paths = args.strings("paths"), native] {
    return transfer::add_local_entries(station, paths, native);
  };
  std::exception_ptr failure;
  std::optional<Result<transfer::AddEntriesResult>> outcome;
  try {
    outcome.emplace(co_await runtime().run_blocking(std::move(add)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return Reply(make_internal_error(task_failure(failure)));
  co_return settle_added(std::move(*outcome));
}

// ---- staging uploads ----------------------------------------------------------------------

// Runs a staging step on the blocking pool and settles it: the step's coded failure through the
// station's mapper, a body that did not complete as a task failure.
template <class Step, class Shape>
asio::awaitable<Reply> run_staging_step(CommandContext& ctx, Step step, Shape shape) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) co_return Reply(command_error_from_text(station.error()));
  auto body = [station = *station, step = std::move(step)] { return step(*station); };
  std::exception_ptr failure;
  std::optional<decltype(body())> outcome;
  try {
    outcome.emplace(co_await runtime().run_blocking(std::move(body)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return Reply(make_internal_error(task_failure(failure)));
  if (!*outcome) co_return Reply(transfer::map_transfer_error(std::move(*outcome).error()));
  co_return Reply::value(shape(**outcome));
}

// Two small creations under both station locks, on the main thread.
Reply stage_begin_body(CommandContext& ctx, const CommandArgs& args) {
  auto station = get_transfer_station(*ctx.state);
  if (!station) return Reply(command_error_from_text(station.error()));
  auto begun = transfer::begin_staging_upload(**station, args.string("name"), args.u64("size"));
  if (!begun) return Reply(transfer::map_transfer_error(std::move(begun).error()));
  json::OrderedJson answer;
  answer["stagingId"] = begun->staging_id;
  answer["name"] = begun->name;
  answer["size"] = begun->size;
  return Reply::value(std::move(answer));
}

asio::awaitable<Reply> stage_chunk_body(CommandContext ctx, CommandArgs args) {
  auto write = [id = args.string("stagingId"), text = args.string("base64")](transfer::TransferStation& s) {
    return transfer::write_staging_chunk(s, id, text);
  };
  auto shape = [](std::uint64_t received) {
    json::OrderedJson answer;
    answer["received"] = received;
    return answer;
  };
  co_return co_await run_staging_step(ctx, std::move(write), shape);
}

asio::awaitable<Reply> stage_finish_body(CommandContext ctx, CommandArgs args) {
  auto finish = [id = args.string("stagingId")](transfer::TransferStation& s) {
    return transfer::finish_staging_upload(s, id);
  };
  auto shape = [](const transfer::TransferEntry& entry) { return transfer::to_ordered_json(entry); };
  co_return co_await run_staging_step(ctx, std::move(finish), shape);
}

asio::awaitable<Reply> stage_abort_body(CommandContext ctx, CommandArgs args) {
  auto abort = [id = args.string("stagingId")](transfer::TransferStation& s) -> Result<bool> {
    return transfer::abort_staging_upload(s, id);
  };
  auto shape = [](bool removed) {
    json::OrderedJson answer;
    answer["removed"] = removed;
    return answer;
  };
  co_return co_await run_staging_step(ctx, std::move(abort), shape);
}

AppError map_station_error(std::string_view text) { return transfer::map_transfer_error(std::string(text)); }

// A station body run on the blocking pool, settled through the station's mapper; a body that
// did not complete answers {internal, "Transfer task failed: ..."}.
template <class F>
asio::awaitable<Reply> settle_blocking(F body) {
  std::exception_ptr failure;
  std::optional<std::invoke_result_t<F&>> outcome;
  try {
    outcome.emplace(co_await runtime().run_blocking(std::move(body)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return Reply(make_internal_error(task_failure(failure)));
  co_return reply(std::move(*outcome), map_station_error);
}

// Sending, cancelling, retrying, removing and clearing.
void register_transfer_send_commands(CommandRegistry& registry) {
  registry.bind_async("transfer_plan_send", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto station = get_transfer_station(*ctx.state);
    if (!station) co_return Reply(command_error_from_text(station.error()));
    auto plan = co_await transfer::transfer_plan_send(*station, args.string("connectionId"), args.string("targetDir"),
                                                      args.strings("entryIds"));
    if (!plan) co_return Reply(transfer::map_transfer_error(std::move(plan).error()));
    co_return Reply::value(transfer::to_ordered_json(*plan));
  });
  registry.bind_async(
      "transfer_execute_send",
      [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
        auto station = get_transfer_station(*ctx.state);
        if (!station) co_return Reply(command_error_from_text(station.error()));
        auto execute = [station = *station, plan_id = args.string("planId"),
                        decisions = args.record<std::vector<transfer::SendDecision>>("decisions")]()
            -> Result<json::OrderedJson> {
          OTL_ASSIGN(auto batch, transfer::execute_send_plan(station, plan_id, decisions));
          return transfer::to_ordered_json(batch);
        };
        co_return co_await settle_blocking(std::move(execute));
      },
      record_decoder<std::vector<transfer::SendDecision>>());
  registry.bind_sync("transfer_cancel_job", [](CommandContext& ctx, const CommandArgs& args) {
    auto station = get_transfer_station(*ctx.state);
    if (!station) return Reply(command_error_from_text(station.error()));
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
    auto job = co_await transfer::transfer_retry_fetch(*station, args.string("entryId"));
    if (!job) co_return Reply(transfer::map_transfer_error(std::move(job).error()));
    co_return Reply::value(transfer::to_ordered_json(*job));
  });
  registry.bind_async("transfer_remove_entry", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto station = get_transfer_station(*ctx.state);
    if (!station) co_return Reply(command_error_from_text(station.error()));
    auto remove = [station = *station, id = args.string("entryId")] {
      return transfer::remove_transfer_entry(*station, id);
    };
    co_return co_await settle_blocking(std::move(remove));
  });
  registry.bind_async("transfer_clear", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    auto station = get_transfer_station(*ctx.state);
    if (!station) co_return Reply(command_error_from_text(station.error()));
    auto cleared = co_await transfer::transfer_clear(*station, args.boolean("cancelRunning"));
    co_return reply(std::move(cleared), map_station_error);
  });
}

}  // namespace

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
  registry.bind_async("transfer_add_local_native", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return co_await add_local_body(std::move(ctx), std::move(args), true);
  });
  registry.bind_async("transfer_add_local_virtual", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
    co_return co_await add_local_body(std::move(ctx), std::move(args), false);
  });
  registry.bind_sync("transfer_stage_local_begin", stage_begin_body);
  registry.bind_async("transfer_stage_local_chunk", stage_chunk_body);
  registry.bind_async("transfer_stage_local_finish", stage_finish_body);
  registry.bind_async("transfer_stage_local_abort", stage_abort_body);
}

}  // namespace otl::app
