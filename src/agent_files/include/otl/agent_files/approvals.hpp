#pragma once
// The approval queue's files under <data dir>/agent/approvals. The serving process writes one
// pending/<id>.json per parked request and removes it (with any decision) when the wait ends;
// the desktop program lists the pending files and writes decisions/<id>.json. Both sides put
// files in place whole by a rename and read them through read_bounded_file; neither notifies
// the other.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

inline constexpr std::size_t kPendingApprovalMaxBytes = 65536;
// A decision file must be smaller than this.
inline constexpr std::size_t kApprovalDecisionMaxBytes = 8192;
// The refusal of read_bounded_file for a file it will not read whole.
inline constexpr std::string_view kApprovalFileTooLarge = "the file is larger than the approval format allows";

std::filesystem::path approvals_dir(const std::filesystem::path& data_dir);
std::filesystem::path pending_approvals_dir(const std::filesystem::path& data_dir);
std::filesystem::path approval_decisions_dir(const std::filesystem::path& data_dir);
// "<id>.json" in the two directories; callers check the id first.
std::filesystem::path pending_approval_path(const std::filesystem::path& data_dir, std::string_view id);
std::filesystem::path approval_decision_path(const std::filesystem::path& data_dir, std::string_view id);

// "apr-{ms}-{n}", n from one process-wide counter from 1 that counts every attempt.
std::string next_approval_id();
// "apr-" followed by 1 to 124 ASCII letters, digits, '-' or '_'. No path is built from anything else.
bool is_valid_approval_id(std::string_view text);
// The id of a listing entry named "<valid id>.json" (UTF-8); nothing for any other name.
std::optional<std::string> approval_id_from_file_name(std::string_view name);

// Reads a whole approval file of at most `limit` bytes without blocking (read_regular_file:
// links followed, the size held to the limit while reading, anything that is not a regular file
// once open, a FIFO or a device, refused at once). Refusals carry kApprovalFileTooLarge; other
// failures the system's text.
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit);

// pending/<id>.json: eleven keys in this order, absent values as null, compact, at most 65,536
// bytes. Readers need `id`, `method` and `createdAt`; a missing or null `requestId`, `hostId` or
// `host` stays absent (the serving process takes it as "", the desktop program lists null).
struct PendingApproval {
  std::string id;
  std::string method;
  std::optional<std::string> request_id{};
  std::optional<std::string> host_id{};
  std::optional<std::string> host{};
  std::optional<std::string> command{};
  std::optional<std::string> cwd{};
  std::optional<std::string> dest{};
  std::optional<std::uint64_t> ttl_sec{};
  std::optional<std::string> display{};
  std::uint64_t created_at = 0;
  bool operator==(const PendingApproval&) const = default;
};

// decisions/<id>.json: four keys in this order, compact, smaller than 8,192 bytes. Readers need
// `allow`; `reason` and `decidedBy` may be missing or null; a missing `decidedAt` reads as 0.
struct Decision {
  bool allow = false;
  std::optional<std::string> reason{};
  std::optional<std::string> decided_by{};
  std::uint64_t decided_at = 0;
  bool operator==(const Decision&) const = default;
};

constexpr auto record_fields(json::Tag<PendingApproval>) {
  using P = PendingApproval;
  return json::object_record(
      "PendingApproval", json::required_field("id", &P::id), json::required_field("method", &P::method),
      json::optional_field("requestId", &P::request_id), json::optional_field("hostId", &P::host_id),
      json::optional_field("host", &P::host), json::optional_field("command", &P::command),
      json::optional_field("cwd", &P::cwd), json::optional_field("dest", &P::dest),
      json::optional_field("ttlSec", &P::ttl_sec), json::optional_field("display", &P::display),
      json::required_field("createdAt", &P::created_at));
}

// A null `decidedAt` is refused; a missing one reads as 0.
constexpr auto record_fields(json::Tag<Decision>) {
  using D = Decision;
  return json::object_record("Decision", json::required_field("allow", &D::allow),
                             json::optional_field("reason", &D::reason),
                             json::optional_field("decidedBy", &D::decided_by),
                             json::optional_field("decidedAt", &D::decided_at));
}
using json::read_value;
using json::to_ordered_json;

json::OrderedJson pending_approval_json(const PendingApproval& record);
// Compact texts; they fail only on text that is not UTF-8.
Result<std::string> encode_pending_approval(const PendingApproval& record);
Result<std::string> encode_approval_decision(const Decision& decision);

// The one reader of each file: unknown keys ignored; a repeated key, a wrong type or trailing
// text refused with the reader's text.
Result<PendingApproval> parse_pending_approval(std::string_view bytes);
Result<Decision> parse_approval_decision(std::string_view bytes);
// Whether a parsed pending record stands for the file of `file_id`: the same id and a method
// that is not blank.
bool pending_approval_accepted(const PendingApproval& record, std::string_view file_id);

// Removes pending/<id>.json and decisions/<id>.json, ignoring every failure; nothing at all for
// an invalid id.
void remove_approval_files(const std::filesystem::path& data_dir, std::string_view id);

struct AbandonedApproval {
  std::string id;
  std::optional<PendingApproval> request{};
  std::optional<Decision> decision{};
  bool operator==(const AbandonedApproval&) const = default;
};

struct ApprovalRecoveryReport {
  std::vector<AbandonedApproval> entries;  // ascending id (byte order)
  std::uint64_t unreadable = 0;            // pending files with no readable, accepted record
  std::uint64_t leftover_decisions = 0;    // decision files removed
  std::uint64_t unremovable = 0;           // removals that failed other than by absence
};

// Start-up clean-up of what an earlier serving process left: every pending and decision file
// (regular files only; links and other names are left alone) is removed and reported. Removal
// failures are printed as one "otl agent: " line each.
ApprovalRecoveryReport recover_approval_queue(const std::filesystem::path& data_dir);

}  // namespace otl::agent
