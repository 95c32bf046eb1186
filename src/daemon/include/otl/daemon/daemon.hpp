#pragma once
// The daemon program: serve one data directory's bridge until a signal or the stop file ends
// it, or ask the daemon serving a directory to stop (the stop request of otl/agent).
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "otl/agent_files/stop_request.hpp"
#include "otl/core/result.hpp"

namespace otl::daemon {

inline constexpr std::string_view kProgramName = agent::kDaemonProgramName;

// The usage text, exactly as help prints it.
std::string_view usage_text();

// The process entry: runs run_otld on the arguments and answers the exit status; a failure is
// printed as "otld: {}" on standard error and gives 1.
int run_otld_main(int argc, char** argv);

// Answers the exit status (0) or the failure text.
Result<int> run_otld(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The value of a data-directory option (none when "--data-dir" was the last argument).
Result<std::string> take_data_dir_value(const std::optional<std::string>& value);

// The data directory: the option when given, then OTL_DATA_DIR (trimmed; blank is unset), then
// the platform default; made absolute lexically against the working directory.
Result<std::filesystem::path> resolve_daemon_data_dir(const std::optional<std::string>& option);

// "." components dropped, ".." and links kept; relative paths joined to the working directory.
Result<std::filesystem::path> absolute_lexically(const std::filesystem::path& dir);

// SIGINT, SIGTERM and SIGHUP watched on `ex` from now on: one that arrives before the wait
// below starts is queued for it, not taken by the default action. Fails naming the first signal
// that cannot be watched.
Result<std::shared_ptr<asio::signal_set>> watch_shutdown_signals(const asio::any_io_executor& ex);

// Completes when one of `signals` arrives or `stop_file` is a regular file (checked every
// 250 ms); runs on the executor the signals were made on.
asio::awaitable<Result<void>> wait_for_shutdown_request(std::shared_ptr<asio::signal_set> signals,
                                                        std::filesystem::path stop_file);

}  // namespace otl::daemon
