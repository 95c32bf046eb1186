/*
 * Removes single entries from a transfer station and empties its whole cache. A clear raises the
 * clearing flag, lets an operation in progress finish, cancels the jobs, waits until no task is
 * running, wipes the files and only then drops the lists in memory. While the flag is up, adding
 * and removing answer EBUSY, so each return after that point lowers it first. Files are deleted
 * without the state lock, which guards the flag and the lists.
 */
#include "otl/transfer/clear.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <system_error>
#include <vector>

#include "otl/core/error.hpp"
#include "otl/transfer/paths.hpp"

namespace otl::transfer {
namespace {

// Looks at the name itself, so a symbolic link counts as present even when its target is gone. Any
// failure of the call reads as absent.
bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every active job ends cancelled; the flag is raised first, under the state lock, and the
// finish (which writes the index) runs after its release.
void cancel_for_clear(TransferStation& station) {
  // The ids are copied out so that the second loop does not walk the job map without its lock.
  std::vector<std::string> ids;
  {
    auto state = station.lock_state();
    for (auto& [id, slot] : state->jobs) {
      if (!is_active(slot.job.state)) continue;
      slot.cancel->store(true, std::memory_order_seq_cst);
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    finish_transfer_job(station, id, JobState::cancelled,
                        make_transfer_error("cancelled", "Transfer cancelled by clear"));
  }
}

void end_clearing(TransferStation& station) { station.lock_state()->clearing = false; }

std::string task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("localfs: Clear task failed: ") + e.what();
  } catch (...) {
    return "localfs: Clear task failed: unknown failure";
  }
}

}  // namespace

// Checks under the state lock, deletes the files without it, then takes it again to drop the
// entry; the operation lock spans all three steps and keeps adds out. Files go first, so if their
// deletion fails the entry is still listed and the removal can be tried again. False means the
// entry had gone by the second look.
Result<bool> remove_transfer_entry(TransferStation& station, const std::string& entry_id) {
  auto operations = station.lock_operations();
  std::filesystem::path dir;
  {
    auto state = station.lock_state();
    if (state->clearing) return err("EBUSY: Transfer station is being cleared");
    const bool active = std::any_of(state->jobs.begin(), state->jobs.end(), [&](const auto& j) {
      return j.second.job.entry_id == entry_id && is_active(j.second.job.state);
    });
    if (active) return err("EBUSY: Entry has an active transfer");
    if (!state->find_entry(entry_id)) return err("ENOENT: Transfer entry not found");
    dir = station_paths::entry_dir(state->active_dir, entry_id);
  }
  // Only a name the station made is removed recursively; an id of any other form names no
  // object directory of ours.
  if (is_station_entry_id(entry_id) && exists_no_follow(dir)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return err(local_transfer_io_error("remove cache directory", dir, ec));
  }
  auto state = station.lock_state();
  auto it = std::find_if(state->entries.begin(), state->entries.end(),
                         [&](const TransferEntry& e) { return e.id == entry_id; });
  if (it == state->entries.end()) return false;
  state->entries.erase(it);
  std::erase_if(state->jobs, [&](const auto& j) { return j.second.job.entry_id == entry_id; });
  OTL_TRY(write_transfer_index(state->active_dir, state->entries));
  broadcast_transfer_event(state->subscribers, event::EntryRemoved{entry_id});
  return true;
}

// The empty index is written last, so a failure in an earlier step returns before the index is
// replaced. A missing objects directory is no error; it is simply created.
Result<void> clear_transfer_cache(const std::filesystem::path& station_dir) {
  const auto objects = station_paths::objects_path(station_dir);
  std::error_code ec;
  if (exists_no_follow(objects)) {
    std::filesystem::remove_all(objects, ec);
    if (ec) return err(local_transfer_io_error("remove transfer cache objects", objects, ec));
  }
  std::filesystem::create_directories(objects, ec);
  if (ec) return err(local_transfer_io_error("recreate transfer cache objects", objects, ec));
  OTL_TRY(reset_staging_directory(station_dir));
  return write_transfer_index(station_dir, {});
}

asio::awaitable<Result<std::uint64_t>> transfer_clear(std::shared_ptr<TransferStation> station, bool cancel_running) {
  std::filesystem::path dir;
  {
    auto state = station->lock_state();
    if (state->shutting_down) co_return err("EBUSY: Transfer station is shutting down");
    if (state->clearing) co_return err("EBUSY: Transfer station is already being cleared");
    const bool busy = !state->staging.empty() || std::any_of(state->jobs.begin(), state->jobs.end(), [](const auto& j) {
      return is_active(j.second.job.state);
    });
    if (!cancel_running && busy) {
      co_return err("EBUSY: Active transfers or staging uploads are still running; confirm cancellation to clear");
    }
    // Set under the same lock as the checks, so of two clears started together the second sees the
    // flag and is refused.
    state->clearing = true;
    dir = state->active_dir;
  }

  // Passing the operation lock waits for an operation already under way; later ones meet the
  // clearing flag. Both steps block, so they run on the pool.
  auto pass_and_cancel = [station] {
    { auto operations = station->lock_operations(); }
    cancel_for_clear(*station);
  };
  co_await runtime().run_blocking(std::move(pass_and_cancel));

  const auto deadline = std::chrono::steady_clock::now() + kClearDeadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The jobs were finished as cancelled above, but their tasks may still be winding down, so the
  // wait is on the task count and not on job states.
  while (station->active_tasks().load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      end_clearing(*station);
      co_return err("EBUSY: Transfers did not stop in time; the cache was not cleared");
    }
    timer.expires_after(kClearPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::uint64_t count = 0;
  {
    auto state = station->lock_state();
    // Taken before the lists are emptied, for the event and the return value: three entries give
    // 3.
    count = state->entries.size();
  }

  auto empty_cache = [dir] { return clear_transfer_cache(dir); };
  std::exception_ptr failure;
  std::optional<Result<void>> cleared;
  // An exception is kept for later instead of escaping, which would leave the flag raised and
  // later adds refused.
  try {
    cleared.emplace(co_await runtime().run_blocking(std::move(empty_cache)));
  } catch (...) {
    failure = std::current_exception();
  }
  // After a throw cleared holds nothing, so failure must be tested before it is dereferenced.
  if (failure || !*cleared) {
    end_clearing(*station);
    co_return err(failure ? task_failure(failure) : cleared->error());
  }

  auto state = station->lock_state();
  // Lowered under the lock that also empties the lists, so an add waiting for that lock cannot
  // slip in before they are emptied.
  state->clearing = false;
  // If the station now uses another directory, its lists are left alone, since the wipe was of the
  // old one.
  if (state->active_dir != dir) co_return err("EBUSY: Transfer station changed while clearing");
  state->entries.clear();
  state->jobs.clear();
  state->plans.clear();
  state->batches.clear();
  state->staging.clear();
  broadcast_transfer_event(state->subscribers, event::Cleared{count});
  co_return count;
}

}  // namespace otl::transfer
