/*
 * Keeps approval requests and the decisions on them as small JSON files in two sibling
 * directories, where one id names the file on both sides. A record goes out through an encode
 * function, which only returns text, and comes back through read_bounded_file and a parse
 * function, so size is checked before content. File names are filtered by the same id check that
 * remove_approval_files applies. recover_approval_queue empties both directories and returns what
 * it could read, so it belongs to a moment when nobody waits on a request. The one piece of shared
 * state is the atomic id counter.
 */
#include "otl/agent/approvals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/text.hpp"
#include "dirs.hpp"

namespace otl::agent {

namespace fs = std::filesystem;

namespace {

using json::Node;
using json::OrderedJson;

constexpr std::string_view kIdPrefix = "apr-";
// Counts the whole id with its prefix, so at most 124 characters can follow the 4 of "apr-".
constexpr std::size_t kMaxIdBytes = 128;

std::atomic<std::uint64_t> g_approval_id_counter{1};

// An empty optional becomes a JSON null instead of a missing key, so the encoded records keep the
// same set of keys whatever is filled in.
template <class T>
OrderedJson nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

void require_object(const Node& node, std::string_view name) {
  if (node.kind != Node::Kind::object) json::fail_type(node, "struct " + std::string(name));
}

void warn(const std::string& line) {
  std::string text = "otl agent: " + line + "\n";
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

// The approval ids of the regular files in a directory (a missing or unreadable directory has
// none), in byte order.
std::vector<std::string> list_approval_files(const fs::path& dir) {
  std::vector<std::string> ids;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return ids;
  while (const dirent* entry = ::readdir(listing)) {
    // Names that do not give a valid id are passed over, so recovery neither reads nor removes
    // such files.
    auto id = approval_id_from_file_name(entry->d_name);
    if (!id || !detail::entry_is_regular_file(dir, entry)) continue;
    ids.push_back(std::move(*id));
  }
  ::closedir(listing);
  std::sort(ids.begin(), ids.end());
  return ids;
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

// The id is joined as it stands. Callers pass one that is_valid_approval_id accepts, as the
// recovery listing and remove_approval_files do.
fs::path pending_approval_path(const fs::path& data_dir, std::string_view id) {
  return pending_approvals_dir(data_dir) / (std::string(id) + ".json");
}

fs::path approval_decision_path(const fs::path& data_dir, std::string_view id) {
  return approval_decisions_dir(data_dir) / (std::string(id) + ".json");
}

// Milliseconds and counter together make the id: a first call at 1700000000000 gives
// "apr-1700000000000-1". Two calls within one millisecond differ by the counter, and a restarted
// process, whose counter begins at 1 again, differs by the time. Relaxed order is enough because
// only the uniqueness of the number matters.
std::string next_approval_id() {
  std::uint64_t ms = now_millis();
  std::uint64_t n = g_approval_id_counter.fetch_add(1, std::memory_order_relaxed);
  return std::string(kIdPrefix) + std::to_string(ms) + "-" + std::to_string(n);
}

// Dots and slashes are refused, so an accepted id is a plain file name that stays inside its
// directory. "apr-5_a" passes; "apr-" alone, "apr-a.b" and an id of 129 bytes do not.
bool is_valid_approval_id(std::string_view text) {
  if (!text.starts_with(kIdPrefix) || text.size() <= kIdPrefix.size() || text.size() > kMaxIdBytes) return false;
  for (char c : text.substr(kIdPrefix.size())) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// "apr-5-1.json" gives "apr-5-1", while "apr-5-1.json.tmp" gives nothing because the suffix has to
// come last.
std::optional<std::string> approval_id_from_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (!is_valid_utf8(name) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (!is_valid_approval_id(stem)) return std::nullopt;
  return std::string(stem);
}

// Size is tested twice: by stat before opening, and by the bytes really read, since the file can
// grow in between.
Result<std::string> read_bounded_file(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return err(std::string(kApprovalFileTooLarge));
  // Not blocking: a FIFO or a device put at an approval path must not stall the poll or the
  // window's thread. Only what the open descriptor shows as a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return err(errno_text(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(std::string(kApprovalFileTooLarge));
  }
  // One byte more than the limit is asked for, so too much data shows itself without reading the
  // rest. With a limit of 4 the buffer holds 5: a file of 4 bytes ends with got at 4 and is
  // returned, a longer one reaches 5 and is refused.
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(errno_text(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > limit) return err(std::string(kApprovalFileTooLarge));
  out.resize(got);
  return out;
}

OrderedJson pending_approval_json(const PendingApproval& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["method"] = r.method;
  o["requestId"] = nullable(r.request_id);
  o["hostId"] = nullable(r.host_id);
  o["host"] = nullable(r.host);
  o["command"] = nullable(r.command);
  o["cwd"] = nullable(r.cwd);
  o["dest"] = nullable(r.dest);
  o["ttlSec"] = nullable(r.ttl_sec);
  o["display"] = nullable(r.display);
  o["createdAt"] = r.created_at;
  return o;
}

Result<std::string> encode_pending_approval(const PendingApproval& record) {
  try {
    return pending_approval_json(record).dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

Result<std::string> encode_approval_decision(const Decision& d) {
  OrderedJson o = OrderedJson::object();
  o["allow"] = d.allow;
  o["reason"] = nullable(d.reason);
  o["decidedBy"] = nullable(d.decided_by);
  o["decidedAt"] = d.decided_at;
  try {
    return o.dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

void read_value(const Node& node, PendingApproval& out) {
  require_object(node, "PendingApproval");
  // The 11 is the number of fields taken below, so it changes together with them.
  json::RecordReader r(node, "PendingApproval", 11);
  r.required("id", out.id);
  r.required("method", out.method);
  r.optional("requestId", out.request_id);
  r.optional("hostId", out.host_id);
  r.optional("host", out.host);
  r.optional("command", out.command);
  r.optional("cwd", out.cwd);
  r.optional("dest", out.dest);
  r.optional("ttlSec", out.ttl_sec);
  r.optional("display", out.display);
  r.required("createdAt", out.created_at);
}

void read_value(const Node& node, Decision& out) {
  require_object(node, "Decision");
  json::RecordReader r(node, "Decision", 4);
  r.required("allow", out.allow);
  r.optional("reason", out.reason);
  r.optional("decidedBy", out.decided_by);
  r.optional("decidedAt", out.decided_at);  // missing reads as 0; null is refused
}

Result<PendingApproval> parse_pending_approval(std::string_view bytes) {
  return json::read_document<PendingApproval>(bytes);
}

Result<Decision> parse_approval_decision(std::string_view bytes) { return json::read_document<Decision>(bytes); }

// The id inside the record has to equal the one from the file name, so a file copied or renamed to
// another id is not taken as that request. A method of nothing but white space is refused too.
bool pending_approval_accepted(const PendingApproval& record, std::string_view file_id) {
  return record.id == file_id && !trim_unicode(record.method).empty();
}

void remove_approval_files(const fs::path& data_dir, std::string_view id) {
  if (!is_valid_approval_id(id)) return;
  ::unlink(pending_approval_path(data_dir, id).c_str());
  ::unlink(approval_decision_path(data_dir, id).c_str());
}

ApprovalRecoveryReport recover_approval_queue(const fs::path& data_dir) {
  struct Found {
    bool pending = false;
    bool decided = false;
    std::optional<PendingApproval> request;
    std::optional<Decision> decision;
  };
  // Both listings fill the same map, so a request and its decision meet in one entry under their
  // id.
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
      if (!f.request) ++report.unreadable;
      if (remove_file(pending_approval_path(data_dir, id), "abandoned approval") < 0) ++report.unremovable;
    }
    if (f.decided) {
      int removed = remove_file(approval_decision_path(data_dir, id), "leftover approval decision");
      if (removed > 0) ++report.leftover_decisions;
      if (removed < 0) ++report.unremovable;
    }
    // An id with neither a readable request nor a readable decision shows up in the counters only.
    // A readable decision beside an unreadable request still makes an entry.
    if (f.request || f.decision) report.entries.push_back({id, std::move(f.request), std::move(f.decision)});
  }
  return report;
}

}  // namespace otl::agent
