#pragma once
// The stop request: asks the otld serving a data directory to stop, through its stop file. Used
// by `otld --stop` and by the desktop program when otld owns the agent service.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl::agent {

// The program named in the report lines.
inline constexpr std::string_view kDaemonProgramName = "otld";

// The `address` member of a bridge descriptor: an object holding it exactly once, as text.
Result<std::string> parse_address_only(std::string_view text);

// Asks the daemon serving `data_dir` to stop and waits up to 15 s for it; writes one report
// line to `sink` on success.
Result<void> request_daemon_stop(const std::filesystem::path& data_dir, std::ostream& sink);

}  // namespace otl::agent
