#pragma once
// Sending cached entries to a directory on a connected host, in three steps: a plan that looks
// at every target name, one decision per conflicting entry from the page, and one send job per
// entry that is not skipped. The send job uploads beside the target under a temporary name and
// moves it into place; a replaced file is kept as a backup until the move succeeded.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer {

enum class SendAction { skip, overwrite, rename };
std::string_view to_string(SendAction v);
void read_value(const json::Node& node, SendAction& out);

// The page's choice for one entry of a plan.
struct SendDecision {
  std::string entry_id;
  SendAction action = SendAction::skip;
  std::optional<std::string> new_name;
};

constexpr auto record_fields(json::Tag<SendDecision>) {
  using D = SendDecision;
  return json::object_record("SendDecision", json::required_field("entryId", &D::entry_id),
                             json::required_field("action", &D::action), json::optional_field("newName", &D::new_name));
}

struct SendBatchResult {
  std::string batch_id;
  std::vector<std::string> job_ids;  // in plan item order
};

constexpr auto record_fields(json::Tag<SendBatchResult>) {
  using B = SendBatchResult;
  return json::record("SendBatchResult", json::required_field("batchId", &B::batch_id),
                      json::required_field("jobIds", &B::job_ids));
}

// At most this many candidate names are probed for one item's suggestion.
inline constexpr std::uint64_t kMaxSuggestionProbes = 500;

// The normalized absolute target directory, or an EINVAL coded text.
Result<std::string> normalize_target_dir(std::string_view text);

// transfer_plan_send: every probe runs outside the station's locks; the plan is stored.
asio::awaitable<Result<SendPlan>> transfer_plan_send(std::shared_ptr<TransferStation> station,
                                                     std::string connection_id, std::string target_dir,
                                                     std::vector<std::string> entry_ids);

// transfer_execute_send: holds the operation lock throughout and checks the cached copies on
// the disk: blocking pool only. The jobs start once every lock but the operation lock is gone.
Result<SendBatchResult> execute_send_plan(std::shared_ptr<TransferStation> station, const std::string& plan_id,
                                          const std::vector<SendDecision>& decisions);

// Nothing, or the error of a cached copy that is missing, no regular file or of another size.
// Reads the disk.
std::optional<TransferError> check_cached_copy(const std::filesystem::path& path, std::uint64_t expected);

// The send job's body, run by the job task with its lane and permit held; it ends the job.
asio::awaitable<void> send_cached_copy(std::shared_ptr<TransferStation> station, std::string job_id);

}  // namespace otl::transfer
