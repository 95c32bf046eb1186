#pragma once
// The one transfer station of the process, shared by the application state, the transfer
// commands and the job tasks. Its state sits behind one plain state lock; the operation lock
// (no data) serializes operations that change the station's structure or files and is always
// taken before the state lock. Index writes and event sends happen under the state lock, so
// every subscriber sees events in the order of the changes.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "otl/core/invoke.hpp"
#include "otl/core/runtime.hpp"
#include "otl/transfer/records.hpp"
#include "otl/transfer/storage.hpp"

namespace otl::app {
struct AppState;
}

namespace otl::transfer {

// At most this many jobs run at once in the whole station.
inline constexpr std::size_t kJobPermits = 3;
// The lane of every job without a connection (local sources).
inline constexpr std::string_view kLocalLane = "local";

// Where a send job writes; kept in its slot, and the source of the entry's delivery.
struct SendTarget {
  std::string entry_id;
  std::string connection_id;
  std::string target_dir;
  std::string target_path;
  std::string name;
  bool overwrite = false;
};

struct JobSlot {
  TransferJob job;
  std::optional<SendTarget> send_target;  // send jobs only
  // Raised by whoever ends the job from outside; the job task reads it without the state lock.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// One send batch while any of its jobs is active.
struct TransferBatch {
  std::set<std::string> job_ids;
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
  std::uint32_t cancelled = 0;
  std::uint32_t skipped = 0;  // fixed at creation
};

struct SendPlanItem {
  std::string entry_id;
  std::string name;
  std::uint64_t size = 0;
  std::string target_path;
  bool exists = false;
  std::optional<std::string> kind;  // what exists at the target path
  std::string suggested_name;
  bool overwrite_allowed = true;
};

struct SendPlan {
  std::string plan_id;
  std::string connection_id;
  std::string target_dir;
  std::vector<SendPlanItem> items;
  std::uint64_t created_at = 0;
};

// The plan's JSON form: every field in this order, `kind` null when nothing exists; the
// stored creation time is not written.
constexpr auto record_fields(json::Tag<SendPlanItem>) {
  using I = SendPlanItem;
  return json::record("SendPlanItem", json::required_field("entryId", &I::entry_id),
                      json::required_field("name", &I::name), json::required_field("size", &I::size),
                      json::required_field("targetPath", &I::target_path), json::required_field("exists", &I::exists),
                      json::optional_field("kind", &I::kind), json::required_field("suggestedName", &I::suggested_name),
                      json::required_field("overwriteAllowed", &I::overwrite_allowed));
}

constexpr auto record_fields(json::Tag<SendPlan>) {
  using P = SendPlan;
  return json::record("SendPlan", json::required_field("planId", &P::plan_id),
                      json::required_field("connectionId", &P::connection_id),
                      json::required_field("targetDir", &P::target_dir), json::required_field("items", &P::items));
}

// One staging upload that is still arriving; its declared size counts against the quota.
struct StagingUpload {
  std::string id;
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

struct StationState {
  std::filesystem::path active_dir;
  TransferSettings settings;  // as configured; stationDir may differ from active_dir
  std::vector<TransferEntry> entries;  // insertion order; the content of index.json
  std::vector<std::shared_ptr<Channel>> subscribers;
  std::optional<std::string> init_error;
  std::map<std::string, JobSlot> jobs;
  std::map<std::string, SendPlan> plans;
  std::map<std::string, TransferBatch> batches;
  std::map<std::string, StagingUpload> staging;
  bool fallback = false;
  bool degraded = false;
  bool clearing = false;
  bool shutting_down = false;  // set once, never reset

  TransferEntry* find_entry(std::string_view id);
};

class TransferStation {
 public:
  // Built once at start-up from the directory chosen there.
  TransferStation(std::filesystem::path data_dir, StationStart start);
  TransferStation(const TransferStation&) = delete;
  TransferStation& operator=(const TransferStation&) = delete;

  // Where transfer-settings.json lives.
  const std::filesystem::path& data_dir() const { return data_dir_; }

  class StateGuard {
   public:
    StationState* operator->() { return state_; }
    StationState& operator*() { return *state_; }

   private:
    friend class TransferStation;
    StateGuard(std::mutex& m, StationState& s) : lock_(m), state_(&s) {}
    std::unique_lock<std::mutex> lock_;
    StationState* state_;
  };

  // A holder that leaves through an exception releases the lock and leaves the data as it is.
  StateGuard lock_state() { return StateGuard(state_mutex_, state_); }
  std::unique_lock<std::mutex> lock_operations() { return std::unique_lock<std::mutex>(operation_mutex_); }

  // The job engine's members. A lane is made on first use and kept; its holders run one after
  // another, in the order in which they asked.
  std::shared_ptr<AsyncMutex> lane(std::string_view key);
  AsyncSemaphore& permits() { return permits_; }
  // Job tasks spawned and not yet ended; raised before a task starts.
  std::atomic<std::size_t>& active_tasks() { return active_tasks_; }

  // The application state, attached by the setup hook once it exists; never owned.
  void attach(std::weak_ptr<app::AppState> state);
  std::shared_ptr<app::AppState> attached_state();

 private:
  const std::filesystem::path data_dir_;
  std::mutex operation_mutex_;
  std::mutex state_mutex_;
  StationState state_;
  std::mutex lanes_mutex_;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> lanes_;
  AsyncSemaphore permits_{kJobPermits};
  std::atomic<std::size_t> active_tasks_{0};
  std::mutex attached_mutex_;
  std::weak_ptr<app::AppState> attached_;
};

// Sends to every subscriber in order and drops those whose channel refuses. Call with the state
// lock held.
void broadcast_transfer_event(std::vector<std::shared_ptr<Channel>>& subscribers, const TransferEvent& event);

// A copy of the active directory, taken under the state lock.
std::filesystem::path station_active_dir(TransferStation& station);

// The single exit of every job: ends a queued or running job with a final state, updates its
// entry and batch, rewrites the index and emits the events. False when the job is unknown or
// had already ended.
bool finish_transfer_job(TransferStation& station, const std::string& job_id, JobState final_state,
                         std::optional<TransferError> error, std::optional<std::uint64_t> bytes = std::nullopt);

bool job_runs_on_connection(std::string_view connection_id, const TransferJob& job);

// Application exit, first half: sets the shutting-down flag, raises the cancel flag of every
// queued or running job and ends each as interrupted. Answers how many jobs it ended.
std::size_t interrupt_transfer_jobs(TransferStation& station);

// The station's whole part of application exit: interrupts the active jobs, closes the permit
// pool (so job tasks still waiting end without starting), resets staging, sweeps part files and
// rewrites the index (failures ignored). Harmless to run twice.
void shutdown_transfer_station(TransferStation& station);

}  // namespace otl::transfer
