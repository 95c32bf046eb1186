/*
 * Keeps approval requests and their decisions as JSON files and clears out what an earlier run
 * left behind. A request and its decision share one id, which is the file stem in two sibling
 * directories, so either file can be found from the other. The path builders join an id as given;
 * listings validate it through the file-name parser, and removal validates it itself. Recovery
 * lists both directories, merges the contents by id, deletes the files and hands back what it
 * could read as a report.
 */
#include "otl/agent_files/approvals.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/agent_files/dirs.hpp"

namespace otl::agent {

namespace fs = std::filesystem;

namespace {

using json::OrderedJson;

constexpr std::string_view kIdPrefix = "apr-";
// Counts the prefix too, which leaves at most 124 characters after `apr-`.
constexpr std::size_t kMaxIdBytes = 128;

// Restarts at 1 with each process, so between runs the millisecond part of an id tells equal
// counts apart.
std::atomic<std::uint64_t> g_approval_id_counter{1};

// The line is built whole and handed over in one write; the result is ignored, so a closed
// standard error does not stop the caller.
void warn(const std::string& line) {
  std::string text = "otl agent: " + line + "\n";
  retry_eintr([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
}

// The approval ids of the regular files in a directory (a missing or unreadable directory has
// none), in byte order.
std::vector<std::string> list_approval_files(const fs::path& dir) {
  std::vector<std::string> ids;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return ids;
  while (const dirent* entry = ::readdir(listing)) {
    auto id = approval_id_from_file_name(entry->d_name);
    // The name test drops temporary decision files as well: their names start with a dot and end
    // in `.tmp`.
    if (!id || !detail::entry_is_regular_file(dir, entry)) continue;
    ids.push_back(std::move(*id));
  }
  ::closedir(listing);
  // readdir promises no order, so the sort makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Serializing throws on text that is not valid UTF-8; here that becomes an error result.
template <class R>
Result<std::string> encode_compact(const R& record) {
  try {
    return to_ordered_json(record).dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

// 1 when removed, 0 when it was not there, -1 (after a warning) when removal failed.
int remove_file(const fs::path& path, std::string_view what) {
  if (::unlink(path.c_str()) == 0) return 1;
  if (errno == ENOENT) return 0;
  warn("could not remove the " + std::string(what) + " " + path.string() + ": " + errno_text(errno));
  return -1;
}

}  // namespace

fs::path approvals_dir(const fs::path& data_dir) { return data_dir / "agent" / "approvals"; }
fs::path pending_approvals_dir(const fs::path& data_dir) { return approvals_dir(data_dir) / "pending"; }
fs::path approval_decisions_dir(const fs::path& data_dir) { return approvals_dir(data_dir) / "decisions"; }

fs::path pending_approval_path(const fs::path& data_dir, std::string_view id) {
  return pending_approvals_dir(data_dir) / (std::string(id) + ".json");
}

fs::path approval_decision_path(const fs::path& data_dir, std::string_view id) {
  return approval_decisions_dir(data_dir) / (std::string(id) + ".json");
}

// At 5000 ms the first id of a process is `apr-5000-1`, and a second one in the same millisecond
// is `apr-5000-2`. Relaxed order is enough, because only the count itself has to be unique.
std::string next_approval_id() {
  std::uint64_t ms = now_millis();
  std::uint64_t n = g_approval_id_counter.fetch_add(1, std::memory_order_relaxed);
  return std::string(kIdPrefix) + std::to_string(ms) + "-" + std::to_string(n);
}

// Neither a dot nor a slash passes, so an accepted id joined to a path stays a single name in that
// directory. The bare prefix `apr-` is refused, while `apr-a` is the shortest form that passes.
bool is_valid_approval_id(std::string_view text) {
  if (!text.starts_with(kIdPrefix) || text.size() <= kIdPrefix.size() || text.size() > kMaxIdBytes) return false;
  for (char c : text.substr(kIdPrefix.size())) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The inverse of the path builders: `apr-7-1.json` gives `apr-7-1`, while `.json` alone leaves an
// empty stem and is refused.
std::optional<std::string> approval_id_from_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (!is_valid_utf8(name) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (!is_valid_approval_id(stem)) return std::nullopt;
  return std::string(stem);
}

// A file over the limit and a path that is no regular file share one fixed message; other failures
// carry the system's text.
Result<std::string> read_bounded_file(const fs::path& path, std::size_t limit) {
  BoundedReadError error;
  auto bytes = read_regular_file(path, limit, &error);
  if (bytes) return std::move(*bytes);
  using Kind = BoundedReadError::Kind;
  if (error.kind == Kind::too_large || error.kind == Kind::not_regular) return err(std::string(kApprovalFileTooLarge));
  return err(error.system);
}

OrderedJson pending_approval_json(const PendingApproval& record) { return to_ordered_json(record); }

Result<std::string> encode_pending_approval(const PendingApproval& record) { return encode_compact(record); }

Result<std::string> encode_approval_decision(const Decision& decision) { return encode_compact(decision); }

Result<PendingApproval> parse_pending_approval(std::string_view bytes) {
  return json::read_document<PendingApproval>(bytes);
}

Result<Decision> parse_approval_decision(std::string_view bytes) { return json::read_document<Decision>(bytes); }

// The id inside the record must equal the one in the file name, so a copied or renamed file is not
// taken for another request. A method of blanks alone counts as missing.
bool pending_approval_accepted(const PendingApproval& record, std::string_view file_id) {
  return record.id == file_id && !trim_unicode(record.method).empty();
}

// An invalid id returns before a path is built from it. Failures to unlink are ignored, so either
// file may be absent already.
void remove_approval_files(const fs::path& data_dir, std::string_view id) {
  if (!is_valid_approval_id(id)) return;
  ::unlink(pending_approval_path(data_dir, id).c_str());
  ::unlink(approval_decision_path(data_dir, id).c_str());
}

// Removes each approval file it lists, so a request filed before this call is dropped along with
// the old ones.
ApprovalRecoveryReport recover_approval_queue(const fs::path& data_dir) {
  // The flags say that a file exists, the optionals that its content was usable; a file that
  // cannot be read must still be removed.
  struct Found {
    bool pending = false;
    bool decided = false;
    std::optional<PendingApproval> request;
    std::optional<Decision> decision;
  };
  std::map<std::string, Found> found;  // byte order of ids
  for (auto& id : list_approval_files(pending_approvals_dir(data_dir))) {
    Found& f = found[id];
    f.pending = true;
    auto bytes = read_bounded_file(pending_approval_path(data_dir, id), kPendingApprovalMaxBytes);
    if (!bytes) continue;
    auto record = parse_pending_approval(*bytes);
    if (record && pending_approval_accepted(*record, id)) f.request = std::move(record).value();
  }
  for (auto& id : list_approval_files(approval_decisions_dir(data_dir))) {
    // Joins the entry of the pending file if there is one; a decision without a request gets an
    // entry of its own.
    Found& f = found[id];
    f.decided = true;
    auto bytes = read_bounded_file(approval_decision_path(data_dir, id), kApprovalDecisionMaxBytes);
    if (!bytes) continue;
    auto decision = parse_approval_decision(*bytes);
    if (decision) f.decision = std::move(decision).value();
  }
  ApprovalRecoveryReport report;
  for (auto& [id, f] : found) {
    if (f.pending) {
      // Only pending files count as unreadable. A broken request with a valid decision gives
      // unreadable 1, leftover_decisions 1 and an entry holding just the decision, if both
      // removals succeed.
      if (!f.request) ++report.unreadable;
      if (remove_file(pending_approval_path(data_dir, id), "abandoned approval") < 0) ++report.unremovable;
    }
    if (f.decided) {
      int removed = remove_file(approval_decision_path(data_dir, id), "leftover approval decision");
      if (removed > 0) ++report.leftover_decisions;
      if (removed < 0) ++report.unremovable;
    }
    // The contents were read before the removal, so the entry is reported even when its file could
    // not be deleted. An id with nothing usable gets no entry.
    if (f.request || f.decision) report.entries.push_back({id, std::move(f.request), std::move(f.decision)});
  }
  return report;
}

}  // namespace otl::agent
