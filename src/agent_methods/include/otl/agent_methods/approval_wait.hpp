#pragma once
// The serving side of the approval queue: recording a parked request as its pending file and
// the texts of its end. await_approval (dispatch.hpp) runs these on the blocking pool and
// polls for the decision file between them.
#include <filesystem>
#include <string>
#include <string_view>

#include "otl/agent_files/approvals.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

// Creates pending/ and decisions/ (0700), chooses a free id (at most 64 attempts) and puts the
// record, with that id, in place at pending/<id>.json whole: written to a temporary file of the
// same directory (create-new, 0600), flushed to stable storage, renamed. Answers the id, or the
// detail of "Could not record the approval request: {}"; no file of a failed attempt remains.
Result<std::string> publish_pending_approval(const std::filesystem::path& data_dir, PendingApproval record);

// The compact record, refused above kPendingApprovalMaxBytes with "the {method} request is too
// large to record for approval ({n} bytes, the queue accepts 65536); shorten the command".
Result<std::string> encode_pending_for_queue(const PendingApproval& record);

// "Approval {id} denied {method} on {host}; nothing was run", then " (decided by {})" and
// ": {reason}" when the decision carries them (the reason trimmed, cut to 200 characters,
// control characters made spaces).
std::string approval_denial_message(std::string_view id, std::string_view method, std::string_view host_name,
                                    const Decision& decision);

}  // namespace otl::agent
