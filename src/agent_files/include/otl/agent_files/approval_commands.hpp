#pragma once
// The desktop program's side of the approval queue: listing the pending files and writing one
// decision file. Both work on the files alone (they never talk to the serving process and
// never remove a pending file), so they behave the same whether the bridge is served in this
// process, by otld, or not at all.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/agent_files/approvals.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

// A trimmed reason longer than this is refused.
inline constexpr std::size_t kApprovalReasonMaxBytes = 4096;

// The pending requests of the data directory, oldest first (`createdAt`, then id in byte
// order). A missing pending directory is an empty list; an entry that is not a regular file by
// its own metadata, is larger than 65,536 bytes, does not parse or is not accepted for its file
// name is left out. Any other listing failure is "Could not read approvals {dir}: {error}".
Result<std::vector<PendingApproval>> list_pending_approvals(const std::filesystem::path& data_dir);

// The list above as the compact JSON array the approvals bar reads.
Result<std::string> approvals_list_command(const std::filesystem::path& data_dir);

// Writes decisions/<id>.json for a request that is still pending (its pending file a regular
// file by its own metadata), whole, by a rename; an earlier decision for the id is replaced.
// Answers the file's text. The `id` and `reason` are trimmed; a blank reason is none. Failure
// texts: "EINVAL: ..." for a bad id or reason, "ENOENT: Approval {id} is no longer pending",
// and uncoded "Could not ..." texts for the file system's refusals.
Result<std::string> approvals_decide_command(const std::filesystem::path& data_dir, std::string_view id, bool allow,
                                             const std::optional<std::string>& reason);

}  // namespace otl::agent
