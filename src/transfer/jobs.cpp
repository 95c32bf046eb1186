/*
 * Cancels transfer jobs, singly or by batch, and schedules a new fetch for an entry that is not
 * ready. A cancel raises the flag shared with the job task and then finishes the job itself,
 * without waiting for that task. A retry first looks at the source, on its host or on the blocking
 * pool, with no lock held. It then goes to requeue_fetch, which repeats the entry tests under the
 * operation and state locks, because the entry may have changed during that look.
 */
#include "otl/transfer/jobs.hpp"

#include <algorithm>
#include <vector>

#include "otl/state/app_state.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/session/registry.hpp"
#include "otl/transfer/engine.hpp"

namespace otl::transfer {
namespace {

constexpr std::string_view kActive = "EBUSY: Entry already has an active transfer";

// The caller holds the state lock while the job map is walked. A finished job that is still in the
// map does not count, so an entry whose last fetch failed can be tried again.
bool has_active_job(const StationState& state, const std::string& entry_id) {
  return std::any_of(state.jobs.begin(), state.jobs.end(),
                     [&](const auto& j) { return j.second.job.entry_id == entry_id && is_active(j.second.job.state); });
}

// The source of a remote entry, looked at on its host.
asio::awaitable<Result<void>> check_remote_source(TransferStation& station, const TransferEntry& entry) {
  auto app = attached_app_state(station);
  if (!app) co_return err(classify_remote_transfer_error(app.error()));
  auto session = co_await session::lookup_session((*app)->sessions, *entry.connection_id);
  if (!session) co_return err(classify_remote_transfer_error(session.error()));
  if (!session->sftp) co_return err(coded("sftp", "SFTP session is not available"));
  auto attrs = co_await lstat_transfer_path(*session->sftp, entry.source_path);
  if (!attrs) co_return err(attrs.error());
  if (!*attrs) co_return err("ENOENT: Remote source no longer exists");
  const auto& a = **attrs;
  // The test needs the permission bits, which a server may leave out; a source of unknown kind
  // passes here.
  if (a.permissions && (a.is_directory() || a.is_symlink())) co_return err("EINVAL: Remote source is no longer a file");
  co_return ok();
}

// Steps that change the station, under the operation lock: blocking pool only.
Result<TransferJob> requeue_fetch(std::shared_ptr<TransferStation> station, const std::string& entry_id) {
  // The operation lock is taken before the state lock, the same order as in execute_send_plan; the
  // reverse order in one place could deadlock.
  auto operations = station->lock_operations();
  {
    auto state = station->lock_state();
    if (state->shutting_down) return err("EBUSY: Transfer station is shutting down");
    if (state->clearing) return err("EBUSY: Transfer station is being cleared");
    TransferEntry* entry = state->find_entry(entry_id);
    if (!entry) return err("ENOENT: Transfer entry not found");
    if (entry->status == EntryStatus::ready) return err("EINVAL: Entry is already ready");
    // Tested again here: two retries that passed the first test together must not both
    // schedule a fetch writing the same object directory.
    if (has_active_job(*state, entry_id)) return err(std::string(kActive));
    // Status, index and event change under one state lock, and subscribers see the entry as
    // fetching before the new job is scheduled.
    entry->status = EntryStatus::fetching;
    entry->error.reset();
    entry->updated_at = now_millis();
    (void)write_transfer_index(state->active_dir, state->entries);
    broadcast_transfer_event(state->subscribers, event::EntryUpdated{*entry});
  }
  auto fresh = clone_transfer_entry(*station, entry_id);
  if (!fresh) return err("ENOENT: Transfer entry not found");
  return schedule_fetch_job(station, *fresh);
}

}  // namespace

bool cancel_transfer_job(TransferStation& station, const std::string& job_id) {
  {
    auto state = station.lock_state();
    auto it = state->jobs.find(job_id);
    // An unknown job and one that has already ended both answer false, so a late cancel changes
    // nothing.
    if (it == state->jobs.end() || !is_active(it->second.job.state)) return false;
    it->second.cancel->store(true, std::memory_order_seq_cst);
  }
  return finish_transfer_job(station, job_id, JobState::cancelled,
                             make_transfer_error("cancelled", "Transfer cancelled"));
}

std::uint64_t cancel_transfer_batch(TransferStation& station, const std::string& batch_id) {
  // The ids are copied out because cancel_transfer_job takes the state lock itself, once for each
  // id.
  std::vector<std::string> ids;
  {
    auto state = station.lock_state();
    auto it = state->batches.find(batch_id);
    if (it == state->batches.end()) return 0;
    ids.assign(it->second.job_ids.begin(), it->second.job_ids.end());
  }
  // Jobs that ended before their turn are not counted: a batch of five with two done answers 3 at
  // most.
  std::uint64_t cancelled = 0;
  for (const auto& id : ids) {
    if (cancel_transfer_job(station, id)) ++cancelled;
  }
  return cancelled;
}

asio::awaitable<Result<TransferJob>> transfer_retry_fetch(std::shared_ptr<TransferStation> station,
                                                          std::string entry_id) {
  auto entry = clone_transfer_entry(*station, entry_id);
  if (!entry) co_return err("ENOENT: Transfer entry not found");
  if (entry->status == EntryStatus::ready) co_return err("EINVAL: Entry is already ready");
  if (entry->source_kind == SourceKind::local_staged) {
    co_return err("EINVAL: A staged local entry cannot be fetched again");
  }
  if (has_active_job(*station->lock_state(), entry_id)) co_return err(std::string(kActive));

  if (entry->connection_id) {
    OTL_CO_TRY(co_await check_remote_source(*station, *entry));
  } else if (entry->source_kind == SourceKind::local_native || entry->source_kind == SourceKind::local_virtual) {
    // The closure carries its own copy of the path and the kind, as it runs on another thread.
    auto check = [path = entry->source_path, native = entry->source_kind == SourceKind::local_native] {
      return native ? check_native_local_source(path) : check_virtual_local_source(path);
    };
    OTL_CO_TRY(co_await runtime().run_blocking(std::move(check)));
  }

  auto requeue = [station, entry_id] { return requeue_fetch(station, entry_id); };
  co_return co_await runtime().run_blocking(std::move(requeue));
}

}  // namespace otl::transfer
