#pragma once
// Taking entries out of the station: one entry with its cached copy, or the whole station.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "otl/core/result.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer {

inline constexpr std::chrono::milliseconds kClearPollInterval{20};
inline constexpr std::chrono::seconds kClearDeadline{5};

// Removes the entry, its object directory and its ended jobs; refused while a job of it is
// active. False when the entry went away meanwhile. Holds the operation lock across the disk
// work: blocking pool only.
Result<bool> remove_transfer_entry(TransferStation& station, const std::string& entry_id);

// Empties a station directory: objects recreated, staging reset, an index without entries.
// Blocking pool only.
Result<void> clear_transfer_cache(const std::filesystem::path& station_dir);

// transfer_clear: refuses while work runs unless `cancel_running`; then cancels every active
// job, waits (without a lock) until every job task has ended, at most kClearDeadline, and
// empties the station. Answers how many entries it held.
asio::awaitable<Result<std::uint64_t>> transfer_clear(std::shared_ptr<TransferStation> station, bool cancel_running);

}  // namespace otl::transfer
