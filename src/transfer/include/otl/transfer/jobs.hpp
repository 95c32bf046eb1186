#pragma once
// Stopping jobs and fetching an entry again. A cancel never waits for the job's task: the job
// is marked cancelled and announced at once, and the task notices its flag at its next test and
// removes what it left behind.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "otl/core/result.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer {

// True when this call ended the job. Takes the state lock once and never across the finish,
// which writes the index.
bool cancel_transfer_job(TransferStation& station, const std::string& job_id);

// How many of the batch's still-active jobs this call cancelled; 0 for an unknown or ended
// batch. The call that ends the last active job sends the batch's batchDone.
std::uint64_t cancel_transfer_batch(TransferStation& station, const std::string& batch_id);

// transfer_retry_fetch: the source is checked outside every lock, then the entry goes back to
// fetching and a new fetch is queued under the operation lock.
asio::awaitable<Result<TransferJob>> transfer_retry_fetch(std::shared_ptr<TransferStation> station,
                                                          std::string entry_id);

}  // namespace otl::transfer
