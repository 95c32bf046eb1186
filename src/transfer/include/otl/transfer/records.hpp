#pragma once
// The transfer station's records and events, and their one JSON form. The same writer serves
// index.json, command answers and events, so an entry looks the same everywhere. Optional
// fields are always written, as null when absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"

namespace otl::transfer {

using OrderedJson = json::OrderedJson;

enum class SourceKind { remote, local_native, local_virtual, local_staged };
enum class EntryStatus { fetching, ready, sending, error, missing };
enum class JobKind { fetch, send };
// queued and running are active; the other four are final and never left.
enum class JobState { queued, running, done, failed, cancelled, interrupted };

std::string_view to_string(SourceKind v);
std::string_view to_string(EntryStatus v);
std::string_view to_string(JobKind v);
std::string_view to_string(JobState v);
inline bool is_active(JobState s) { return s == JobState::queued || s == JobState::running; }

struct TransferError {
  std::string code;
  std::string message;
  bool operator==(const TransferError&) const = default;
};

// One completed send of an entry; its status is always "delivered".
struct Delivery {
  std::string connection_id;
  std::string target_dir;
  std::string target_path;
  std::string name;
  std::uint64_t completed_at = 0;
  bool operator==(const Delivery&) const = default;
};

// One cached file of the station.
struct TransferEntry {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  SourceKind source_kind = SourceKind::remote;
  std::string source_path;
  std::optional<std::string> connection_id;
  EntryStatus status = EntryStatus::fetching;
  std::optional<TransferError> error;
  std::string cache_file;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::vector<Delivery> deliveries;
  bool operator==(const TransferEntry&) const = default;
};

// Jobs live in memory only.
struct TransferJob {
  std::string id;
  std::string entry_id;
  JobKind kind = JobKind::fetch;
  std::optional<std::string> connection_id;
  JobState state = JobState::queued;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::optional<TransferError> error;
  std::optional<std::string> batch_id;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const TransferJob&) const = default;
};

inline constexpr std::uint64_t kDefaultQuotaBytes = 10737418240ull;  // 10 GiB

struct TransferSettings {
  std::string station_dir;
  std::uint64_t quota_bytes = kDefaultQuotaBytes;
  bool operator==(const TransferSettings&) const = default;
};

struct TransferSnapshot {
  TransferSettings settings;
  std::string active_dir;
  bool fallback = false;
  bool degraded = false;
  std::optional<std::string> init_error;
  std::vector<TransferEntry> entries;
  std::vector<TransferJob> jobs;  // ordered by createdAt
};

struct RejectedPath {
  std::string path;  // exactly as the caller gave it
  std::string code;
  std::string message;
};

struct AddEntriesResult {
  std::vector<TransferEntry> added;
  std::vector<RejectedPath> rejected;
};

// The events pushed to subscribers; each is written with "type" first.
namespace event {
struct EntryUpdated {
  TransferEntry entry;
};
struct EntryRemoved {
  std::string entry_id;
};
struct JobProgress {
  TransferJob job;
};
struct JobStateChanged {  // "jobState"
  TransferJob job;
};
struct BatchDone {
  std::string batch_id;
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
  std::uint32_t cancelled = 0;
  std::uint32_t skipped = 0;
};
struct SettingsChanged {
  TransferSettings settings;
};
struct Cleared {
  std::uint64_t entries = 0;  // how many were removed
};
}  // namespace event

using TransferEvent = std::variant<event::EntryUpdated, event::EntryRemoved, event::JobProgress, event::JobStateChanged,
                                   event::BatchDone, event::SettingsChanged, event::Cleared>;

// The field lists: every writer (keys in declared order) and the strict readers (objects only,
// unknown keys skipped, a key given twice or a required key missing refused, enumeration words
// exact) come from them.
constexpr auto record_fields(json::Tag<TransferError>) {
  using E = TransferError;
  return json::object_record("TransferError", json::required_field("code", &E::code),
                             json::required_field("message", &E::message));
}

constexpr auto record_fields(json::Tag<TransferEntry>) {
  using E = TransferEntry;
  return json::object_record(
      "TransferEntry", json::required_field("id", &E::id), json::required_field("name", &E::name),
      json::required_field("size", &E::size), json::required_field("sourceKind", &E::source_kind),
      json::required_field("sourcePath", &E::source_path), json::optional_field("connectionId", &E::connection_id),
      json::required_field("status", &E::status), json::optional_field("error", &E::error),
      json::required_field("cacheFile", &E::cache_file), json::required_field("createdAt", &E::created_at),
      json::required_field("updatedAt", &E::updated_at), json::required_field("deliveries", &E::deliveries));
}

// Written only (jobs live in memory).
constexpr auto record_fields(json::Tag<TransferJob>) {
  using J = TransferJob;
  return json::record("TransferJob", json::required_field("id", &J::id), json::required_field("entryId", &J::entry_id),
                      json::required_field("kind", &J::kind), json::optional_field("connectionId", &J::connection_id),
                      json::required_field("state", &J::state), json::required_field("bytes", &J::bytes),
                      json::required_field("total", &J::total), json::optional_field("error", &J::error),
                      json::optional_field("batchId", &J::batch_id), json::required_field("createdAt", &J::created_at),
                      json::required_field("updatedAt", &J::updated_at));
}

// The settings file also takes the two values as a two-element array, in declared order.
constexpr auto record_fields(json::Tag<TransferSettings>) {
  using S = TransferSettings;
  return json::record("TransferSettings", json::required_field("stationDir", &S::station_dir),
                      json::required_field("quotaBytes", &S::quota_bytes));
}

constexpr auto record_fields(json::Tag<RejectedPath>) {
  using R = RejectedPath;
  return json::record("RejectedPath", json::required_field("path", &R::path), json::required_field("code", &R::code),
                      json::required_field("message", &R::message));
}

constexpr auto record_fields(json::Tag<AddEntriesResult>) {
  using A = AddEntriesResult;
  return json::record("AddEntriesResult", json::required_field("added", &A::added),
                      json::required_field("rejected", &A::rejected));
}

using json::read_value;
using json::to_ordered_json;

// Irregular shapes, written by hand: a delivery's constant status, the snapshot's version,
// an event's type first.
OrderedJson to_ordered_json(const Delivery& v);
OrderedJson to_ordered_json(const TransferSnapshot& v);  // version 1
OrderedJson to_ordered_json(const TransferEvent& v);

void read_value(const json::Node& node, SourceKind& out);
void read_value(const json::Node& node, EntryStatus& out);
void read_value(const json::Node& node, Delivery& out);

// The coded error text and the small record builders every station routine uses.
TransferError make_transfer_error(std::string_view code, std::string message);
std::string prefix_transfer_error_code(std::string_view code, std::string message);

// "<prefix>-<ms>-<n>": n comes from one process-wide counter shared by every prefix, first 1.
std::string new_transfer_id(std::string_view prefix);

// Serializes the event compactly and hands it to the channel; false when either step fails.
bool send_transfer_event(const TransferEvent& event, Channel& channel);

}  // namespace otl::transfer
