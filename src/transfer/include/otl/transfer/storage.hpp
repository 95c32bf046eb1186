#pragma once
// What the station keeps on disk: transfer-settings.json in the data directory, and a station
// directory whose hidden .otl-transfer holds index.json, one object directory per entry and the
// staging area. Failures are coded texts ("localfs: ...", or the code of the I/O failure).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/transfer/records.hpp"

namespace otl::transfer {

inline constexpr std::string_view kSettingsFileName = "transfer-settings.json";
inline constexpr std::string_view kDefaultStationDirName = "transfer-station";
inline constexpr std::string_view kSafeStationDirName = "transfer-station-safe";
inline constexpr std::string_view kInterruptedMessage = "Transfer was interrupted by app exit or restart";

TransferSettings default_transfer_settings(const std::filesystem::path& data_dir);

// Reads transfer-settings.json (an object, or a two-element array of the same values). An
// unreadable file gives the defaults and is left alone; one that does not parse is moved to
// "transfer-settings.corrupt-<ms>.json" and gives the defaults. stationDir is trimmed; a quota
// of 0 reads as the default. Never fails.
TransferSettings read_transfer_settings(const std::filesystem::path& data_dir);

// Trimmed absolute path without a ".." component, or an EINVAL coded text.
Result<std::string> validate_station_dir(std::string_view configured);

// Creates or opens a station directory and repairs what an earlier run left behind: empty
// staging, entries that were in flight marked, missing cached copies found, part files swept,
// and the index rewritten. Answers the entries in index order.
Result<std::vector<TransferEntry>> open_transfer_station(const std::filesystem::path& dir);

// The outcome of choosing the station directory at start-up; never a failure.
struct StationStart {
  TransferSettings settings;
  std::filesystem::path active_dir;
  std::vector<TransferEntry> entries;
  bool fallback = false;
  bool degraded = false;  // no directory opened; active_dir is the nominal default
  std::optional<std::string> init_error;
};

// Reads the settings, opens the configured directory or falls back to the default and then the
// safe directory, and rewrites the settings file only when the configured directory opened.
StationStart start_transfer_station(const std::filesystem::path& data_dir);

// The entries of an index text; fails with the reader's message, or when the version is not 1.
Result<std::vector<TransferEntry>> parse_transfer_index(std::string_view text);
// The index text of a list of entries: {"version": 1, "entries": [...]}, pretty-printed.
Result<std::string> transfer_index_text(const std::vector<TransferEntry>& entries);

Result<void> write_transfer_settings(const std::filesystem::path& data_dir, const TransferSettings& settings);
Result<void> write_transfer_index(const std::filesystem::path& station_dir, const std::vector<TransferEntry>& entries);

// Temporary "<name>.tmp" beside the target, mode 0600, full sync, rename, directory sync. On
// failure the temporary file is gone and, before the rename, the target untouched.
Result<void> atomic_write_transfer_file(const std::filesystem::path& target, std::string_view bytes);

// Moves an unreadable index aside as "index.corrupt-<ms>.json".
Result<void> repair_corrupt_index(const std::filesystem::path& station_dir, const std::filesystem::path& index_path);

// Deletes every regular file named ".otl-part-*" below the objects directory; never fails.
void sweep_partial_cache_files(const std::filesystem::path& station_dir);

// Deletes and recreates the staging area (mode 0700).
Result<void> reset_staging_directory(const std::filesystem::path& station_dir);

// "<operation> failed for <path>: <error>" coded by the kind of failure.
std::string local_transfer_io_error(std::string_view operation, const std::filesystem::path& path, int errno_value);
std::string local_transfer_io_error(std::string_view operation, const std::filesystem::path& path, std::error_code ec);

}  // namespace otl::transfer
