/*
 * Keeps the transfer settings and gives callers a view of the station. Readers copy what they need
 * under the state lock and work on the copy. A change to the settings first takes the operations
 * lock, then a short state lock for a snapshot, does its validation and any opening of a directory
 * with the state unlocked, and locks the state again to commit. Because shutdown can start in that
 * gap, the busy flags are tested once before the work and once more before the commit. Subscribers
 * hear of a change only after it has been written to disk.
 */
#include "otl/transfer/settings.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "otl/core/error_map.hpp"

namespace otl::transfer {
namespace {

// Each row pairs a code with identical text, so a known code keeps its spelling when mapped.
constexpr CodeRow kTransferCodes[] = {
    {"EIO", "EIO"},         {"sftp", "sftp"},           {"EBUSY", "EBUSY"},         {"ESIZE", "ESIZE"},
    {"EQUOTA", "EQUOTA"},   {"EEXIST", "EEXIST"},       {"EACCES", "EACCES"},       {"ENOENT", "ENOENT"},
    {"EINVAL", "EINVAL"},   {"EISDIR", "EISDIR"},       {"localfs", "localfs"},     {"ECONFLICT", "ECONFLICT"},
    {"ETOOLARGE", "ETOOLARGE"}, {"cancelled", "cancelled"}, {"not_found", "not_found"}, {"validation", "validation"},
    {"interrupted", "interrupted"}};
// The session registry's missing session, should it arrive without its code.
constexpr UncodedRow kTransferUncoded[] = {{"SSH connection not found", "not_found"}};

// These texts carry their code as a prefix before the colon, the same form as the other errors
// returned here.
constexpr std::string_view kShuttingDown = "EBUSY: Transfer station is shutting down";
constexpr std::string_view kClearing = "EBUSY: Transfer station is being cleared";

// Reads the flags directly, so the caller must hold the state lock. Shutting down is reported when
// both flags are set; no value means the station accepts work.
std::optional<std::string> busy_text(const StationState& state) {
  if (state.shutting_down) return std::string(kShuttingDown);
  if (state.clearing) return std::string(kClearing);
  return std::nullopt;
}

}  // namespace

AppError map_transfer_error(std::string_view text) {
  return map_error(text, {kTransferCodes, kTransferUncoded, "internal"});
}

// All fields are copied in one hold of the lock, so the entries and jobs belong to the same
// moment. Sorting happens on the copy after the lock is released.
TransferSnapshot transfer_snapshot(TransferStation& station) {
  TransferSnapshot snapshot;
  {
    auto state = station.lock_state();
    snapshot.settings = state->settings;
    snapshot.active_dir = state->active_dir.string();
    snapshot.fallback = state->fallback;
    snapshot.degraded = state->degraded;
    snapshot.init_error = state->init_error;
    snapshot.entries = state->entries;
    snapshot.jobs.reserve(state->jobs.size());
    for (const auto& [id, slot] : state->jobs) snapshot.jobs.push_back(slot.job);
  }
  // Jobs created at the same time keep the order in which the state's container yielded them.
  std::stable_sort(snapshot.jobs.begin(), snapshot.jobs.end(),
                   [](const TransferJob& a, const TransferJob& b) { return a.created_at < b.created_at; });
  return snapshot;
}

void transfer_subscribe(TransferStation& station, std::shared_ptr<Channel> channel) {
  station.lock_state()->subscribers.push_back(std::move(channel));
}

TransferSettings transfer_settings_get(TransferStation& station) { return station.lock_state()->settings; }

Result<TransferSettings> apply_transfer_settings(TransferStation& station, std::optional<std::string> dir,
                                                 std::optional<std::uint64_t> quota) {
  // Zero is an error, whereas an absent quota keeps the current one.
  if (quota && *quota == 0) return err("EINVAL: Quota must be greater than zero");
  // Held to the end. The staging functions take this lock too, so no upload can begin between the
  // test for active work and the change of directory.
  auto operations = station.lock_operations();

  bool shutting_down = false, clearing = false, fallback = false, degraded = false, active_work = false;
  std::filesystem::path active_dir;
  TransferSettings settings;
  {
    auto state = station.lock_state();
    shutting_down = state->shutting_down;
    clearing = state->clearing;
    active_dir = state->active_dir;
    fallback = state->fallback;
    degraded = state->degraded;
    settings = state->settings;
    // An open staging upload counts as active work even when no job is queued or running.
    active_work = !state->staging.empty() || std::any_of(state->jobs.begin(), state->jobs.end(), [](const auto& j) {
      return is_active(j.second.job.state);
    });
  }
  if (shutting_down) return err(std::string(kShuttingDown));
  if (clearing) return err(std::string(kClearing));

  TransferSettings next = settings;
  if (quota) next.quota_bytes = *quota;

  std::optional<std::filesystem::path> move_to;
  if (dir) {
    OTL_ASSIGN(auto validated, validate_station_dir(*dir));
    const std::filesystem::path target(validated);
    // Naming the current directory again normally changes nothing but the stored setting. In
    // fallback or degraded state it reopens the directory, which gives the station a way back to
    // normal.
    if (target != active_dir || fallback || degraded) {
      if (active_work) return err("EBUSY: Cannot change the station directory while transfers are active");
      move_to = target;
    }
    next.station_dir = validated;
  }

  if (move_to) {
    OTL_ASSIGN(auto opened, open_transfer_station(*move_to));
    auto state = station.lock_state();
    // The state was unlocked while the directory was opened, so shutdown may have begun since the
    // first test.
    if (auto busy = busy_text(*state)) return err(std::move(*busy));
    auto kept_dir = state->active_dir;
    auto kept_entries = std::move(state->entries);
    auto kept_settings = state->settings;
    auto kept_init_error = state->init_error;
    const bool kept_fallback = state->fallback;
    const bool kept_degraded = state->degraded;
    state->active_dir = *move_to;
    state->entries = std::move(opened);
    // Jobs refer to entries by id, and the entries they referred to have just been replaced.
    state->jobs.clear();
    state->plans.clear();
    state->batches.clear();
    state->init_error.reset();
    state->fallback = false;
    state->degraded = false;
    // Written with the lock still held, so no other thread sees the new directory before the
    // settings are on disk. If the write fails, the saved fields go back before the lock is
    // released.
    if (auto written = write_transfer_settings(station.data_dir(), next); !written) {
      state->active_dir = std::move(kept_dir);
      state->entries = std::move(kept_entries);
      state->settings = std::move(kept_settings);
      state->init_error = std::move(kept_init_error);
      state->fallback = kept_fallback;
      state->degraded = kept_degraded;
      return err(written.error());
    }
    state->settings = next;
    broadcast_transfer_event(state->subscribers, event::SettingsChanged{next});
    return next;
  }

  OTL_TRY(write_transfer_settings(station.data_dir(), next));
  auto state = station.lock_state();
  if (auto busy = busy_text(*state)) return err(std::move(*busy));
  state->settings = next;
  broadcast_transfer_event(state->subscribers, event::SettingsChanged{next});
  return next;
}

}  // namespace otl::transfer
