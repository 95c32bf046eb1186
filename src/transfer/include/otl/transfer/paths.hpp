#pragma once
// File names the station makes from names it was given, and the fixed layout of a station
// directory.
#include <filesystem>
#include <string>
#include <string_view>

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
