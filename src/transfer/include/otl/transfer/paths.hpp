#pragma once
// File names the station makes from names it was given, and the fixed layout of a station
// directory.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl::transfer {

// A safe local file name, never empty: the last path piece, with control and reserved
// characters replaced, trailing dots and blanks removed, device names guarded and the length
// held to 120 characters (keeping a short extension).
std::string sanitize_cache_file_name(std::string_view text);

// Whether the text has the form of an entry id the station makes ("entry-<ms>-<n>"). Entry
// ids name directories that are removed recursively, so nothing else is let through.
bool is_station_entry_id(std::string_view id);

inline constexpr std::string_view kPartFilePrefix = ".otl-part-";
inline constexpr std::string_view kStageFilePrefix = ".otl-stage-";

namespace station_paths {
std::filesystem::path hidden_dir(const std::filesystem::path& station_dir);    // .otl-transfer
std::filesystem::path index_path(const std::filesystem::path& station_dir);    // .otl-transfer/index.json
std::filesystem::path objects_path(const std::filesystem::path& station_dir);  // .otl-transfer/objects
std::filesystem::path staging_path(const std::filesystem::path& station_dir);  // .otl-transfer/staging
std::filesystem::path entry_dir(const std::filesystem::path& station_dir, std::string_view entry_id);
std::filesystem::path cached_copy(const std::filesystem::path& station_dir, std::string_view entry_id,
                                  std::string_view cache_file);
std::filesystem::path part_file(const std::filesystem::path& station_dir, std::string_view entry_id,
                                std::string_view job_id);
}  // namespace station_paths

}  // namespace otl::transfer

namespace otl::transfer {

// Target names on a host. The name rules: trimmed, not empty, no NUL byte, no path separator,
// then made safe as a cache name; a failure is an EINVAL coded text.
Result<std::string> validate_target_file_name(std::string_view text);

inline constexpr std::string_view kBackupFilePrefix = ".otl-bak-";

// "/" and the name for the root, else the directory without trailing '/' characters, "/", name.
std::string join_remote_path(std::string_view dir, std::string_view name);
// "stem (n).ext", the extension starting at the last '.' unless that is the first character.
std::string suggest_unique_name(std::string_view name, std::uint64_t n);
// prefix and job id in the path's directory ("/" when the path has no '/' after its first
// character).
std::string sibling_temp_path(std::string_view path, std::string_view prefix, std::string_view job_id);

}  // namespace otl::transfer
