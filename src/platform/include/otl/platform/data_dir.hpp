#pragma once
// Where everything the programs keep lives: one data directory, resolved the same way by the
// desktop program, the daemon and the MCP server.
#include <filesystem>
#include <optional>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl::platform {

inline constexpr std::string_view kAppIdentifier = "com.ostrel.vantle";
inline constexpr const char* kDataDirVariable = "OTL_DATA_DIR";

// The platform's application data directory ($XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share) joined with the identifier; "unknown path" when no home is known.
Result<std::filesystem::path> resolve_app_data_dir();

// OTL_DATA_DIR, trimmed, as a path when it is set and not blank, else the given directory.
std::filesystem::path apply_data_dir_override(std::filesystem::path dir);

// The option when given, then OTL_DATA_DIR (trimmed; blank is unset), then the platform default.
Result<std::filesystem::path> resolve_data_dir(const std::optional<std::filesystem::path>& option = std::nullopt);

// The canonical form of the directory, or the path as given when that fails.
std::filesystem::path canonicalize_data_dir(const std::filesystem::path& dir);

}  // namespace otl::platform
