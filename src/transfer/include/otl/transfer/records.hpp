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

// Writers: keys in declared order.
OrderedJson to_json(const TransferError& v);
OrderedJson to_json(const Delivery& v);
OrderedJson to_json(const TransferEntry& v);
OrderedJson to_json(const TransferJob& v);
OrderedJson to_json(const TransferSettings& v);
OrderedJson to_json(const TransferSnapshot& v);  // version 1
OrderedJson to_json(const RejectedPath& v);
OrderedJson to_json(const AddEntriesResult& v);
OrderedJson to_json(const TransferEvent& v);

// Readers of the strict record reader: objects only, unknown keys skipped, a key given twice or
// a required key missing refused, enumeration words exact.
void read_value(const json::Node& node, SourceKind& out);
void read_value(const json::Node& node, EntryStatus& out);
void read_value(const json::Node& node, TransferError& out);
void read_value(const json::Node& node, Delivery& out);
void read_value(const json::Node& node, TransferEntry& out);
// The settings file also takes the two values as a two-element array, in declared order.
void read_value(const json::Node& node, TransferSettings& out);

// The coded error text and the small record builders every station routine uses.
TransferError make_transfer_error(std::string_view code, std::string message);
TransferError transfer_error_from_strs(std::string_view code, std::string_view message);
std::string prefix_transfer_error_code(std::string_view code, std::string message);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t transfer_now_ms();

// "<prefix>-<ms>-<n>": n comes from one process-wide counter shared by every prefix, first 1.
std::string new_transfer_id(std::string_view prefix);

// Serializes the event compactly and hands it to the channel; false when either step fails.
bool send_transfer_event(const TransferEvent& event, Channel& channel);

}  // namespace otl::transfer
