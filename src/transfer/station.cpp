/*
 * Holds the station's shared state and brings jobs to their end. Whatever the outcome, a job ends
 * through one function, which under a single state lock updates the job, its entry and its batch,
 * writes the index and then tells the subscribers. Shutdown marks the station as closing, ends the
 * active jobs through that same function, and then cleans the directories and writes the index a
 * last time. Functions that take the state lock themselves must not be called while it is held,
 * which is why ids and paths are copied out first.
 */
#include "otl/core/clock.hpp"
#include "otl/transfer/station.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "otl/transfer/paths.hpp"

namespace otl::transfer {

// The pointer leads into the vector: use it only under the state lock and before entries are added
// or removed. An unknown id gives null.
TransferEntry* StationState::find_entry(std::string_view id) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const TransferEntry& e) { return e.id == id; });
  return it == entries.end() ? nullptr : &*it;
}

// Fills the state without locking, since no other thread can hold the object before it is
// constructed.
TransferStation::TransferStation(std::filesystem::path data_dir, StationStart start) : data_dir_(std::move(data_dir)) {
  state_.active_dir = std::move(start.active_dir);
  state_.settings = std::move(start.settings);
  state_.entries = std::move(start.entries);
  state_.init_error = std::move(start.init_error);
  state_.fallback = start.fallback;
  state_.degraded = start.degraded;
}

// Finds or creates the mutex for a key under one lock, so simultaneous callers with the same key
// share one mutex. The shared pointer keeps it alive for as long as a caller holds it.
std::shared_ptr<AsyncMutex> TransferStation::lane(std::string_view key) {
  std::lock_guard lock(lanes_mutex_);
  auto it = lanes_.find(key);
  if (it == lanes_.end()) it = lanes_.emplace(std::string(key), std::make_shared<AsyncMutex>()).first;
  return it->second;
}

// A weak pointer, so the station does not keep the application state alive.
void TransferStation::attach(std::weak_ptr<app::AppState> state) {
  std::lock_guard lock(attached_mutex_);
  attached_ = std::move(state);
}

// Null before anything is attached and after the application state is gone. Otherwise the result
// keeps it alive while the caller uses it.
std::shared_ptr<app::AppState> TransferStation::attached_state() {
  std::lock_guard lock(attached_mutex_);
  return attached_.lock();
}

// Sending also prunes the list: a null channel, or one whose send fails, is removed and gets no
// later events. The list is part of the station state, so callers hold the state lock.
void broadcast_transfer_event(std::vector<std::shared_ptr<Channel>>& subscribers, const TransferEvent& event) {
  std::erase_if(subscribers, [&](const std::shared_ptr<Channel>& channel) {
    return !channel || !send_transfer_event(event, *channel);
  });
}

std::filesystem::path station_active_dir(TransferStation& station) { return station.lock_state()->active_dir; }

namespace {

// Interrupted jobs count as failed. Skipped is not changed here, and a state that is still active
// adds nothing.
void count_outcome(TransferBatch& batch, JobState state) {
  switch (state) {
    case JobState::done: ++batch.succeeded; break;
    case JobState::cancelled: ++batch.cancelled; break;
    case JobState::failed:
    case JobState::interrupted: ++batch.failed; break;
    case JobState::queued:
    case JobState::running: break;
  }
}

// Any stat failure counts as absent, including a denied directory, and a symbolic link is judged
// by its target.
bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

bool finish_transfer_job(TransferStation& station, const std::string& job_id, JobState final_state,
                         std::optional<TransferError> error, std::optional<std::uint64_t> bytes) {
  auto state = station.lock_state();
  auto slot_it = state->jobs.find(job_id);
  // A job can end only once. If a cancel and a completion race, the first to take the lock decides
  // the outcome and the other gets false with nothing changed.
  if (slot_it == state->jobs.end() || !is_active(slot_it->second.job.state)) return false;

  JobSlot& slot = slot_it->second;
  const auto now = now_millis();
  TransferJob& job = slot.job;
  job.state = final_state;
  job.error = error;
  job.updated_at = now;
  // A finished job shows its full total even if the last progress update fell short; other
  // outcomes keep the count they reached.
  if (final_state == JobState::done) job.bytes = job.total;
  const TransferJob job_copy = job;

  std::optional<TransferEntry> entry_copy;
  if (TransferEntry* entry = state->find_entry(job.entry_id)) {
    const auto& dir = state->active_dir;
    if (job.kind == JobKind::send) {
      if (final_state == JobState::done) {
        entry->status = EntryStatus::ready;
        entry->error.reset();
        if (slot.send_target) {
          entry->deliveries.push_back(Delivery{job.connection_id.value_or(std::string()), slot.send_target->target_dir,
                                               slot.send_target->target_path, slot.send_target->name, now});
        }
      } else {
        // A send that did not finish says nothing against the cached file, so the entry stays
        // ready while that file exists and merely carries the error.
        entry->status = path_exists(station_paths::cached_copy(dir, entry->id, entry->cache_file))
                            ? EntryStatus::ready
                            : EntryStatus::missing;
        entry->error = error;
      }
    } else {
      if (final_state == JobState::done) {
        entry->status = EntryStatus::ready;
        entry->error.reset();
        if (bytes) entry->size = *bytes;
      } else {
        entry->status = EntryStatus::error;
        // An entry in error status always has an error to show, even when the caller passed none.
        entry->error = error ? *error : make_transfer_error("cancelled", "Fetch did not complete");
      }
      ::unlink(station_paths::part_file(dir, entry->id, job.id).c_str());
    }
    entry->updated_at = now;
    entry_copy = *entry;
  }

  std::optional<event::BatchDone> batch_done;
  if (job.batch_id) {
    if (auto batch_it = state->batches.find(*job.batch_id); batch_it != state->batches.end()) {
      TransferBatch& batch = batch_it->second;
      count_outcome(batch, final_state);
      // This job already has its final state, so it no longer counts as active. In a batch of
      // three, two done jobs leave the batch open; when the third fails, none is active and the
      // event reports 2 succeeded and 1 failed.
      const bool any_active = std::any_of(batch.job_ids.begin(), batch.job_ids.end(), [&](const std::string& id) {
        auto it = state->jobs.find(id);
        return it != state->jobs.end() && is_active(it->second.job.state);
      });
      if (!any_active) {
        // Built before the erase, because both the id and the batch reference point into the
        // element being removed.
        batch_done = event::BatchDone{batch_it->first, batch.succeeded, batch.failed, batch.cancelled, batch.skipped};
        state->batches.erase(batch_it);
      }
    }
  }

  (void)write_transfer_index(state->active_dir, state->entries);
  // Subscribers get the job first, then its entry, then the end of the batch, so the closing event
  // follows the change that caused it.
  broadcast_transfer_event(state->subscribers, event::JobStateChanged{job_copy});
  if (entry_copy) broadcast_transfer_event(state->subscribers, event::EntryUpdated{std::move(*entry_copy)});
  if (batch_done) broadcast_transfer_event(state->subscribers, *batch_done);
  return true;
}

// A job without a connection id matches no connection, not even an empty id.
bool job_runs_on_connection(std::string_view connection_id, const TransferJob& job) {
  return is_active(job.state) && job.connection_id && *job.connection_id == connection_id;
}

// Sets the flag and collects the ids in one hold of the lock, then ends the jobs after releasing
// it, because finishing a job takes the lock again. The result counts only jobs ended here, not
// those that finished by themselves in between.
std::size_t interrupt_transfer_jobs(TransferStation& station) {
  std::vector<std::string> active;
  {
    auto state = station.lock_state();
    state->shutting_down = true;
    for (auto& [id, slot] : state->jobs) {
      if (!is_active(slot.job.state)) continue;
      // The flag is raised before the job is marked ended, so its worker can notice the request to
      // stop.
      slot.cancel->store(true, std::memory_order_release);
      active.push_back(id);
    }
  }
  std::size_t ended = 0;
  for (const auto& id : active) {
    if (finish_transfer_job(station, id, JobState::interrupted,
                            make_transfer_error("interrupted", std::string(kInterruptedMessage)))) {
      ++ended;
    }
  }
  return ended;
}

// Interrupting comes first because it sets the shutting-down flag: from then on new uploads are
// refused, and the staging directory can be reset without a new one starting in it.
void shutdown_transfer_station(TransferStation& station) {
  interrupt_transfer_jobs(station);
  station.permits().close();
  const auto dir = station_active_dir(station);
  (void)reset_staging_directory(dir);
  sweep_partial_cache_files(dir);
  // Written under the state lock like every other index write: two writers would share the
  // temporary file and could leave a mixed index behind.
  auto state = station.lock_state();
  (void)write_transfer_index(state->active_dir, state->entries);
}

}  // namespace otl::transfer
