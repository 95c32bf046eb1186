#include "otl/agent_files/approval_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/agent_files/dirs.hpp"

namespace otl::agent {

namespace fs = std::filesystem;

namespace {

// Names the temporary decision files of this process apart.
std::atomic<std::uint64_t> g_decision_temp_counter{0};

// Reads one listed pending file. The listing's type and the path's own metadata have been
// checked, yet the name may be swapped for a link or a FIFO in between: the open neither
// follows a link nor blocks, and what it opened must still be a regular file.
std::optional<std::string> read_listed_file(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[16384];
  while (ok && bytes.size() <= limit) {
    std::size_t want = std::min(sizeof buf, limit + 1 - bytes.size());
    ssize_t n = read_some_retry(fd, buf, want);
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || bytes.size() > limit) return std::nullopt;
  return bytes;
}

// Writes `bytes` to a new file at `temp` (created exclusively, 0600, flushed to the device)
// and renames it onto `target`; the temporary file never outlives a failure.
Result<void> publish_new_file(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  AtomicWriteOptions options;
  options.temp_path = temp;
  options.sync_directory = false;
  options.exclusive = true;  // a failed open created nothing of ours
  auto failure = write_file_atomic(target, bytes, options);
  if (!failure) return ok();
  if (failure->step == AtomicStep::rename) return err("Could not commit the approval decision: " + failure->system);
  return err("Could not write the approval decision: " + failure->system);
}

}  // namespace

Result<std::vector<PendingApproval>> list_pending_approvals(const fs::path& data_dir) {
  fs::path dir = pending_approvals_dir(data_dir);
  std::vector<PendingApproval> records;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    if (errno == ENOENT) return records;
    return err("Could not read approvals " + dir.string() + ": " + errno_text(errno));
  }
  // A listing that fails part way ends with what it read, like an unreadable entry.
  while (const dirent* entry = ::readdir(listing)) {
    auto id = approval_id_from_file_name(entry->d_name);
    if (!id || !detail::entry_is_regular_file(dir, entry)) continue;
    auto bytes = read_listed_file(dir / entry->d_name, kPendingApprovalMaxBytes);
    if (!bytes) continue;
    auto record = parse_pending_approval(*bytes);
    if (!record || !pending_approval_accepted(*record, *id)) continue;
    records.push_back(std::move(record).value());
  }
  ::closedir(listing);
  std::stable_sort(records.begin(), records.end(), [](const PendingApproval& a, const PendingApproval& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return records;
}

Result<std::string> approvals_list_command(const fs::path& data_dir) {
  OTL_ASSIGN(auto records, list_pending_approvals(data_dir));
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& record : records) out.push_back(pending_approval_json(record));
  try {
    return out.dump();
  } catch (const std::exception& e) {
    // Every text came through the strict reader, so this is not expected.
    return err(std::string("Could not read approvals: ") + e.what());
  }
}

Result<std::string> approvals_decide_command(const fs::path& data_dir, std::string_view id_arg, bool allow,
                                             const std::optional<std::string>& reason_arg) {
  std::string id(trim_unicode(id_arg));
  if (!is_valid_approval_id(id)) return err("EINVAL: Invalid approval id (expected the apr-\u2026 file name)");

  struct stat st {};
  if (::lstat(pending_approval_path(data_dir, id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return err("ENOENT: Approval " + id + " is no longer pending");
  }

  Decision decision;
  decision.allow = allow;
  if (reason_arg) {
    std::string reason(trim_unicode(*reason_arg));
    if (reason.size() > kApprovalReasonMaxBytes) {
      return err("EINVAL: Approval reason is longer than " + std::to_string(kApprovalReasonMaxBytes) + " bytes");
    }
    if (!reason.empty()) decision.reason = std::move(reason);
  }
  decision.decided_by = "ui";
  decision.decided_at = now_millis();
  auto encoded = encode_approval_decision(decision);
  if (!encoded) return err("Could not encode the approval decision: " + encoded.error());
  // Escapes count: a reason within the byte limit can still make the file too large.
  if (encoded->size() >= kApprovalDecisionMaxBytes) {
    return err("EINVAL: Approval reason is too long to record (the decision would be " +
               std::to_string(encoded->size()) + " bytes, the format allows fewer than " +
               std::to_string(kApprovalDecisionMaxBytes) + ")");
  }

  fs::path dir = approval_decisions_dir(data_dir);
  if (int e = detail::make_dirs(dir, 0777)) {
    return err("Could not create the approvals directory " + dir.string() + ": " + errno_text(e));
  }
  ::chmod(dir.c_str(), 0700);  // best effort: the data directory is private already

  std::uint64_t n = g_decision_temp_counter.fetch_add(1, std::memory_order_relaxed);
  fs::path temp = dir / ("." + id + ".json." + std::to_string(::getpid()) + "-" + std::to_string(now_millis()) +
                         "-" + std::to_string(n) + ".tmp");
  OTL_TRY(publish_new_file(temp, approval_decision_path(data_dir, id), *encoded));
  return std::move(*encoded);
}

}  // namespace otl::agent
