#pragma once
// The station's state and settings commands: the snapshot, subscription, the settings and their
// change with its directory move, and how a station failure text becomes a command error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "otl/core/error.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer {

// A text coded with one of the station's codes keeps them; any other text becomes the message,
// under not_found when it is about a missing SSH connection and internal otherwise.
AppError map_transfer_error(std::string_view text);

// Settings, directory, flags, entries and every job (ordered by createdAt), as version 1.
TransferSnapshot transfer_snapshot(TransferStation& station);

// Adds a receiver of events; nothing is sent now, the page asks for a snapshot itself.
void transfer_subscribe(TransferStation& station, std::shared_ptr<Channel> channel);

TransferSettings transfer_settings_get(TransferStation& station);

// Changes the quota and/or moves the station to another directory. Takes the operation lock:
// run it on the blocking pool only.
Result<TransferSettings> apply_transfer_settings(TransferStation& station, std::optional<std::string> dir,
                                                 std::optional<std::uint64_t> quota);

}  // namespace otl::transfer
