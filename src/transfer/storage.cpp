/*
 * Keeps a transfer station on disk: a settings file in the data directory, plus a station
 * directory holding a JSON index, cached copies and a staging area. Startup reads the settings,
 * checks the configured directory and opens it, or tries fallback directories when that fails.
 * Opening creates the directories, empties staging, loads the index, corrects entries against the
 * cached copies, sweeps partial files and only then writes the index back. Both JSON files are
 * written through the same atomic helper. Failures travel as Result values with coded text, and
 * nothing is remembered between calls.
 */
#include "otl/core/clock.hpp"
#include "otl/transfer/storage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "otl/core/error.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/text.hpp"
#include "otl/transfer/paths.hpp"

namespace otl::transfer {

namespace fs = std::filesystem;

namespace {

// Used for reading only: transfer_index_text builds the same two keys by hand, so a change of
// format has to be made in both places.
struct IndexFile {
  std::uint32_t version = 0;
  std::vector<TransferEntry> entries;
};

void read_value(const json::Node& node, IndexFile& out) {
  if (node.kind != json::Node::Kind::object) json::fail_type(node, "struct IndexFile");
  json::RecordReader r(node, "IndexFile", 2);
  r.required("version", out.version);
  r.required("entries", out.entries);
}

std::string io_text(std::error_code ec) {
  // Only these two categories carry errno numbers on POSIX; a value from another category would be
  // given the wrong text by errno_text.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return errno_text(ec.value());
  }
  return ec.message();
}

std::string localfs(std::string message) { return coded("localfs", message); }

// Paths compared by their components, so "/a//b/" and "/a/b" are one directory.
bool same_path(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    auto n = p.lexically_normal();
    // Normalizing "/a/b/" keeps the trailing slash as an empty file name, so the parent, "/a/b",
    // is taken. The root has no file name either and must stay as it is. Symbolic links are not
    // resolved.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return norm(a) == norm(b);
}

// An entry that was in flight, or whose cached copy is gone, is marked the way the next run
// must show it. Answers whether anything changed.
bool repair_entry(const fs::path& station_dir, TransferEntry& entry) {
  switch (entry.status) {
    case EntryStatus::fetching:
      entry.status = EntryStatus::error;
      entry.error = make_transfer_error("interrupted", std::string(kInterruptedMessage));
      return true;
    // An interrupted send goes back to ready with the interruption recorded. It returns before the
    // disk check, which applies to entries that were read as ready.
    case EntryStatus::sending:
      entry.status = EntryStatus::ready;
      entry.error = make_transfer_error("interrupted", std::string(kInterruptedMessage));
      return true;
    case EntryStatus::ready: {
      const auto copy = station_paths::cached_copy(station_dir, entry.id, entry.cache_file);
      struct stat st {};
      // lstat does not follow links, so a symbolic link in place of the copy is not accepted even
      // if its target has the right size.
      if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) == entry.size) {
        return false;
      }
      // Picks the wording only; the status becomes missing either way. With an indexed size of
      // 100, a 60-byte file gives the size message and an absent one the missing message. This
      // stat follows links, so a dangling link counts as absent.
      const char* message = ::stat(copy.c_str(), &st) != 0 ? "Cached copy is missing"
                                                            : "Cached copy size does not match the index";
      entry.status = EntryStatus::missing;
      entry.error = make_transfer_error("ENOENT", message);
      return true;
    }
    case EntryStatus::error:
    case EntryStatus::missing:
      return false;
  }
  return false;
}

// An index that cannot be found gives an empty list, one that cannot be read gives an error, and
// one that cannot be parsed is moved aside before an empty list is returned. The caller writes the
// index back afterwards, so an unreadable or unmovable file has to stop it here or its contents
// would be replaced.
Result<std::vector<TransferEntry>> read_index(const fs::path& station_dir) {
  const auto index = station_paths::index_path(station_dir);
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) return std::vector<TransferEntry>{};
  ReadFileError read_error;
  auto text = read_file(index, &read_error);
  if (!text) return err(localfs("Could not read transfer index: " + read_error.system));
  auto parsed = parse_transfer_index(*text);
  if (!parsed) {
    OTL_TRY(repair_corrupt_index(station_dir, index));
    return std::vector<TransferEntry>{};
  }
  return std::move(*parsed);
}

}  // namespace

TransferSettings default_transfer_settings(const fs::path& data_dir) {
  return TransferSettings{(data_dir / kDefaultStationDirName).string(), kDefaultQuotaBytes};
}

// Does not fail: a missing, unreadable or corrupt file yields the defaults. The directory is only
// trimmed here, so an empty or relative one passes through and is refused later by
// validate_station_dir.
TransferSettings read_transfer_settings(const fs::path& data_dir) {
  const auto path = data_dir / kSettingsFileName;
  auto text = read_file(path, nullptr);
  if (!text) return default_transfer_settings(data_dir);
  auto parsed = json::read_document<TransferSettings>(*text);
  if (!parsed) {
    // The time in the name keeps corrupt files from different starts apart. A failed rename is
    // ignored, since the defaults are returned regardless.
    const auto aside = data_dir / ("transfer-settings.corrupt-" + std::to_string(now_millis()) + ".json");
    std::error_code ignored;
    fs::rename(path, aside, ignored);
    return default_transfer_settings(data_dir);
  }
  TransferSettings settings = std::move(*parsed);
  settings.station_dir = std::string(trim_unicode(settings.station_dir));
  // Zero therefore cannot be used to mean "no quota" or "no space".
  if (settings.quota_bytes == 0) settings.quota_bytes = kDefaultQuotaBytes;
  return settings;
}

Result<std::string> validate_station_dir(std::string_view configured) {
  const std::string_view dir = trim_unicode(configured);
  if (dir.empty()) return err(coded("EINVAL", "Transfer station directory must not be empty"));
  // The system calls take C strings and would stop at the NUL, acting on a shorter path than the
  // one checked.
  if (dir.find('\0') != std::string_view::npos) {
    return err(coded("EINVAL", "Transfer station directory must not contain a NUL byte"));
  }
  if (dir.front() != '/') return err(coded("EINVAL", "Transfer station directory must be an absolute path"));
  std::size_t start = 0;
  // Compares whole components: "/a/../b" is split into "", "a" and "..", and refused, while
  // "/a/..b" passes. The last component ends at dir.size(), which moves start one past it and ends
  // the loop.
  while (start <= dir.size()) {
    const auto end = std::min(dir.find('/', start), dir.size());
    if (dir.substr(start, end - start) == "..") {
      return err(coded("EINVAL", "Transfer station directory must not contain '..'"));
    }
    start = end + 1;
  }
  return std::string(dir);
}

// Precondition: the directory should have passed validate_station_dir or be one of the built-in
// candidates, because its staging folder is emptied and files under objects may be deleted.
Result<std::vector<TransferEntry>> open_transfer_station(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(localfs("Could not create station directory: " + io_text(ec)));
  fs::create_directories(station_paths::objects_path(dir), ec);
  if (ec) return err(localfs("Could not create objects directory: " + io_text(ec)));
  fs::create_directories(station_paths::staging_path(dir), ec);
  if (ec) return err(localfs("Could not create staging directory: " + io_text(ec)));
  for (const auto& private_dir :
       {station_paths::hidden_dir(dir), station_paths::objects_path(dir), station_paths::staging_path(dir)}) {
    ::chmod(private_dir.c_str(), 0700);
  }
  OTL_TRY(reset_staging_directory(dir));

  OTL_ASSIGN(auto read, read_index(dir));
  std::vector<TransferEntry> entries;
  std::unordered_set<std::string> seen;
  const auto now = now_millis();
  for (auto& entry : read) {
    // Entry ids become object directory names that are later removed recursively: only ids of
    // the station's own form are kept, the first of several equal ones.
    if (!is_station_entry_id(entry.id) || !seen.insert(entry.id).second) continue;
    // The file name is derived again from the entry name, so the one stored in the index is never
    // used as a path. This must come before repair_entry, which looks for the copy under that
    // name.
    entry.cache_file = sanitize_cache_file_name(entry.name);
    if (repair_entry(dir, entry)) entry.updated_at = now;
    entries.push_back(std::move(entry));
  }
  sweep_partial_cache_files(dir);
  // Written even when no entry was repaired, because entries may have been dropped above. If this
  // fails, the station does not count as open.
  OTL_TRY(write_transfer_index(dir, entries));
  return entries;
}

// Ends in one of three ways: the configured directory is open, another one is open with fallback
// set, or none is and degraded is set. In the last two, init_error collects the reasons.
StationStart start_transfer_station(const fs::path& data_dir) {
  StationStart start;
  start.settings = read_transfer_settings(data_dir);
  const auto default_dir = data_dir / kDefaultStationDirName;

  std::vector<fs::path> candidates;
  std::string running_error;
  auto validated = validate_station_dir(start.settings.station_dir);
  if (validated) {
    const fs::path configured = *validated;
    auto opened = open_transfer_station(configured);
    if (opened) {
      (void)write_transfer_settings(data_dir, start.settings);
      start.active_dir = configured;
      start.entries = std::move(*opened);
      return start;
    }
    running_error = std::move(opened).error();
    for (const auto& candidate : {default_dir, data_dir / kSafeStationDirName}) {
      // Skips the directory that has just failed: if the default one was configured, only the
      // last-resort directory is left to try.
      if (!same_path(candidate, configured)) candidates.push_back(candidate);
    }
  } else {
    running_error = std::move(validated).error();
    candidates.push_back(default_dir);
  }

  for (const auto& candidate : candidates) {
    auto opened = open_transfer_station(candidate);
    if (opened) {
      start.active_dir = candidate;
      start.entries = std::move(*opened);
      // The settings file is not rewritten on this path, so the configured directory is tried
      // again at the next start.
      start.fallback = true;
      start.init_error = std::move(running_error);
      return start;
    }
    running_error += "; fallback " + candidate.string() + " unavailable: " + opened.error();
  }
  // Names the default directory although it could not be opened; entries stay empty, and degraded
  // tells the caller so.
  start.active_dir = default_dir;
  start.degraded = true;
  start.init_error = std::move(running_error);
  return start;
}

Result<void> write_transfer_settings(const fs::path& data_dir, const TransferSettings& settings) {
  auto text = json::pretty(to_ordered_json(settings));
  if (!text) return err(localfs("Could not serialize transfer settings: " + text.error()));
  return atomic_write_transfer_file(data_dir / kSettingsFileName, *text);
}

Result<std::vector<TransferEntry>> parse_transfer_index(std::string_view text) {
  auto parsed = json::read_document<IndexFile>(text);
  if (!parsed) return parsed.take_err();
  // Any version other than 1 is an error, which read_index treats like corrupt text: the file is
  // moved aside and the station starts empty.
  if (parsed->version != 1) return err("unsupported index version " + std::to_string(parsed->version));
  return std::move(parsed->entries);
}

Result<std::string> transfer_index_text(const std::vector<TransferEntry>& entries) {
  OrderedJson index = OrderedJson::object();
  index["version"] = 1;
  index["entries"] = OrderedJson::array();
  for (const auto& entry : entries) index["entries"].push_back(to_ordered_json(entry));
  return json::pretty(index);
}

Result<void> write_transfer_index(const fs::path& station_dir, const std::vector<TransferEntry>& entries) {
  auto text = transfer_index_text(entries);
  if (!text) return err(localfs("Could not serialize transfer index: " + text.error()));
  return atomic_write_transfer_file(station_paths::index_path(station_dir), *text);
}

Result<void> atomic_write_transfer_file(const fs::path& target, std::string_view bytes) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(localfs("Could not create directory " + parent.string() + ": " + io_text(ec)));
  }
  const auto name = target.filename().string();
  // The temporary file sits beside the target so that the rename stays within one directory.
  // "a.json" is written as "a.json.tmp"; an empty or non-UTF-8 name uses the fixed one.
  const std::string temp_name = name.empty() || !is_valid_utf8(name) ? "transfer.tmp" : name + ".tmp";
  AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_path = parent / temp_name;
  const auto failure = write_file_atomic(target, bytes, options);
  if (!failure) return ok();
  // Steps up to sync concern the temporary file, so the message names that; the later ones name
  // the target.
  switch (failure->step) {
    case AtomicStep::open:
    case AtomicStep::restrict:
    case AtomicStep::write:
    case AtomicStep::sync:
      return err(localfs("Could not write " + options.temp_path.string() + ": " + failure->system));
    case AtomicStep::rename:
    case AtomicStep::dir_sync:
      break;
  }
  return err(localfs("Could not commit " + target.string() + ": " + failure->system));
}

Result<void> repair_corrupt_index(const fs::path& station_dir, const fs::path& index_path) {
  const auto backup =
      station_paths::hidden_dir(station_dir) / ("index.corrupt-" + std::to_string(now_millis()) + ".json");
  std::error_code ec;
  fs::rename(index_path, backup, ec);
  if (ec) {
    return err(localfs("Transfer index is corrupt and could not be backed up to " + backup.string() + ": " +
                       io_text(ec)));
  }
  return ok();
}

// Walks the tree with an explicit stack instead of recursion. It is best effort: a directory that
// cannot be listed is skipped and a failed removal is ignored.
void sweep_partial_cache_files(const fs::path& station_dir) {
  std::vector<fs::path> pending{station_paths::objects_path(station_dir)};
  while (!pending.empty()) {
    auto dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code status_ec;
      // The type of the link itself is read, so linked directories are not entered and nothing
      // outside the objects tree is removed.
      const auto type = it->symlink_status(status_ec).type();
      if (status_ec) continue;
      if (type == fs::file_type::directory) {
        pending.push_back(it->path());
      } else if (type == fs::file_type::regular && it->path().filename().string().starts_with(kPartFilePrefix)) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
}

// Removes leftovers of earlier runs, then recreates the directory empty. The mode is set again
// because the new directory does not inherit the old one's.
Result<void> reset_staging_directory(const fs::path& station_dir) {
  const auto staging = station_paths::staging_path(station_dir);
  struct stat st {};
  if (::stat(staging.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return err(localfs("Could not reset staging directory " + staging.string() + ": " + io_text(ec)));
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return err(localfs("Could not create staging directory " + staging.string() + ": " + io_text(ec)));
  ::chmod(staging.c_str(), 0700);
  return ok();
}

std::string local_transfer_io_error(std::string_view operation, const fs::path& path, int errno_value) {
  std::string_view code = "localfs";
  // Related errors share a code: EPERM is reported as EACCES and ENOTDIR as EINVAL. Unlisted ones
  // keep "localfs", with the detail in the text.
  switch (errno_value) {
    case ENOENT: code = "ENOENT"; break;
    case EACCES:
    case EPERM: code = "EACCES"; break;
    case EEXIST: code = "EEXIST"; break;
    case ENOTDIR:
    case EINVAL: code = "EINVAL"; break;
    case EISDIR: code = "EISDIR"; break;
    default: break;
  }
  return coded(code, std::string(operation) + " failed for " + path.string() + ": " + errno_text(errno_value));
}

std::string local_transfer_io_error(std::string_view operation, const fs::path& path, std::error_code ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return local_transfer_io_error(operation, path, ec.value());
  }
  return coded("localfs", std::string(operation) + " failed for " + path.string() + ": " + ec.message());
}

}  // namespace otl::transfer
