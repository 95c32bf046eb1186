#pragma once
// Putting files into the station: from a connected host, from the operating system's drop, and
// from the application's local file browser. Each path is checked on its own; an acceptable one
// becomes an entry in state `fetching` under the quota and gets a fetch job. A refused path
// never stops the others.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer {

// The last non-empty piece of the text split at "/"; "remote-file" when there is none.
std::string remote_entry_name(std::string_view text);

// Adds the entry and schedules its fetch, all under the operation lock: blocking pool only.
// A fetch that cannot be scheduled leaves the entry in state `error` and answers the failure.
Result<TransferEntry> insert_entry_and_fetch(std::shared_ptr<TransferStation> station, TransferEntry entry);

// The local commands' body (checks, directories, index): blocking pool only.
Result<AddEntriesResult> add_local_entries(std::shared_ptr<TransferStation> station,
                                           const std::vector<std::string>& paths, bool native);

// transfer_add_remote: the session is looked up once, each path stat'ed on the host without
// following a final link, and every insertion done on the blocking pool.
asio::awaitable<Result<AddEntriesResult>> transfer_add_remote(std::shared_ptr<TransferStation> station,
                                                              std::string connection_id,
                                                              std::vector<std::string> paths);

}  // namespace otl::transfer
