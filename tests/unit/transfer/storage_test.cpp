/*
 * Checks what a transfer station keeps on disk: the settings file, the hidden directory with its
 * index, objects and staging area, and the choice of a directory at start-up. The tests lay out
 * real files in a temporary directory, call a storage function, then look at the result, the file
 * contents, the permission bits and the names left behind. Content that was read but rejected is
 * moved aside under a new name, while a path that cannot be read at all stays where it is.
 * Start-up builds on the rest: it reads the settings, opens the first usable directory and writes
 * the settings back only if no fallback was needed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "otl/core/clock.hpp"
#include "otl/transfer/paths.hpp"
#include "otl/transfer/storage.hpp"
#include "support.hpp"

namespace otl::transfer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Finds files whose names have a varying part after a known prefix, such as those moved aside.
// Looks at direct children only, in no particular order, and throws if the directory does not
// exist.
std::vector<fs::path> files_matching(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// Uses lstat, so a symbolic link is judged by itself and not by its target. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The timestamps 1 and 2 lie far below a real clock value, so a refreshed updated_at is easy to
// tell from an untouched one. The default size 3 fits a cached copy holding "abc".
TransferEntry entry(std::string id, EntryStatus status, std::uint64_t size = 3) {
  TransferEntry e;
  e.id = std::move(id);
  e.name = "a.txt";
  e.size = size;
  e.source_kind = SourceKind::local_native;
  e.source_path = "/src/a.txt";
  e.status = status;
  e.cache_file = "a.txt";
  e.created_at = 1;
  e.updated_at = 2;
  return e;
}

// Decodes the file without opening the station, so none of the repairs made on opening can hide
// what was really written. A failure is recorded and gives an empty list, which lets the calling
// test go on.
std::vector<TransferEntry> read_index(const fs::path& station) {
  auto node = json::parse(read_text(station_paths::index_path(station)));
  EXPECT_TRUE(node) << node.error();
  if (!node) return {};
  EXPECT_EQ(node->member("version")->unsigned_integer, 1u);
  auto entries = json::read_node<std::vector<TransferEntry>>(*node->member("entries"));
  EXPECT_TRUE(entries) << entries.error();
  return entries ? *entries : std::vector<TransferEntry>{};
}

// ---- settings file ----

TEST(TransferSettingsFile, ReadsOrFallsBackToDefaults) {
  struct Case {
    std::string text;
    std::string station_dir;  // empty: the default
    std::uint64_t quota;
    bool moved_aside;
  };
  const std::uint64_t d = kDefaultQuotaBytes;
  // Accepted are keys in a different order, unknown keys, a two-element array and surrounding
  // white space. A quota of 0 becomes the default without rejecting the file, and a relative
  // directory passes because it is checked later. A missing or repeated key, a negative quota,
  // trailing text, an array of the wrong length, cut-off text, invalid UTF-8 and an empty file all
  // give the defaults and move the file aside.
  const Case cases[] = {
      {R"({"stationDir":"/srv/st","quotaBytes":5})", "/srv/st", 5, false},
      {R"({"quotaBytes":5,"other":true,"stationDir":"  /srv/st  "})", "/srv/st", 5, false},
      {R"(["/srv/st",6])", "/srv/st", 6, false},
      {R"({"stationDir":"rel","quotaBytes":0})", "rel", d, false},
      {" {\"stationDir\":\"/a\",\"quotaBytes\":1} \n", "/a", 1, false},
      {R"({"stationDir":"/srv/st"})", "", d, true},
      {R"({"stationDir":"/a","stationDir":"/b","quotaBytes":1})", "", d, true},
      {R"({"stationDir":"/a","quotaBytes":-1})", "", d, true},
      {R"({"stationDir":"/a","quotaBytes":1} x)", "", d, true},
      {R"(["/srv/st",6,7])", "", d, true},
      {R"(["/srv/st"])", "", d, true},
      {"{\"stationDir\":\"/a\",\"quo", "", d, true},
      {"\xff\xfe", "", d, true},
      {"", "", d, true},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a file moved aside by one case is not counted in the next.
    TempDir data;
    write_text(data / "transfer-settings.json", c.text);
    const auto settings = read_transfer_settings(data.path());
    const auto expected_dir = c.station_dir.empty() ? (data / "transfer-station").string() : c.station_dir;
    EXPECT_EQ(settings, (TransferSettings{expected_dir, c.quota})) << c.text;
    const auto aside = files_matching(data.path(), "transfer-settings.corrupt-");
    EXPECT_EQ(aside.size(), c.moved_aside ? 1u : 0u) << c.text;
    EXPECT_EQ(fs::exists(data / "transfer-settings.json"), !c.moved_aside) << c.text;
    // The size is tested again because EXPECT_EQ does not stop the test, and aside[0] must exist.
    if (c.moved_aside && aside.size() == 1) {
      EXPECT_EQ(read_text(aside[0]), c.text);
      EXPECT_TRUE(aside[0].filename().string().ends_with(".json"));
    }
  }
}

// The read itself fails here, so there is no rejected content to move aside. The defaults apply
// and the path keeps its place.
TEST(TransferSettingsFile, UnreadableFileIsLeftAlone) {
  TempDir data;
  fs::create_directory(data / "transfer-settings.json");  // a directory cannot be read as a file
  EXPECT_EQ(read_transfer_settings(data.path()), default_transfer_settings(data.path()));
  EXPECT_TRUE(fs::is_directory(data / "transfer-settings.json"));
  EXPECT_TRUE(files_matching(data.path(), "transfer-settings.corrupt-").empty());
}

TEST(TransferSettingsFile, IsWrittenPrettyAndPrivate) {
  TempDir data;
  ASSERT_TRUE(write_transfer_settings(data.path(), {"/srv/st", 12}));
  // Pins the exact bytes: key order, two-space indent and no newline at the end.
  EXPECT_EQ(read_text(data / "transfer-settings.json"), "{\n  \"stationDir\": \"/srv/st\",\n  \"quotaBytes\": 12\n}");
  EXPECT_EQ(mode_of(data / "transfer-settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(data / "transfer-settings.json.tmp"));
}

TEST(ValidateStationDir, TrimsAndChecksInOrder) {
  // The second column is the trimmed path or the error. Only the outer blanks go, so /a/./b//c
  // keeps its dot and double slash. A '..' is refused only as a whole component, which lets ..b
  // and c.. through. Blank input is not absolute either, but the check for emptiness comes first.
  // The NUL case passes its length, 4, because a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"  /srv/station \t", "/srv/station"},
      {"/a/./b//c", "/a/./b//c"},
      {"/a/..b/c..", "/a/..b/c.."},
      {"   ", "EINVAL: Transfer station directory must not be empty"},
      {std::string("/a\0b", 4), "EINVAL: Transfer station directory must not contain a NUL byte"},
      {"relative/dir", "EINVAL: Transfer station directory must be an absolute path"},
      {"/a/../b", "EINVAL: Transfer station directory must not contain '..'"},
      {"/a/..", "EINVAL: Transfer station directory must not contain '..'"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = validate_station_dir(input);
    EXPECT_EQ(r ? *r : r.error(), expected) << input;
  }
}

// ---- opening a station ----

TEST(OpenTransferStation, CreatesThePrivateLayoutAndEmptiesStaging) {
  TempDir tmp;
  const auto station = tmp / "nested/station";
  write_text(station_paths::staging_path(station) / "stage-1-1/.otl-stage-stage-1-1", "half");
  ::chmod(station_paths::hidden_dir(station).c_str(), 0755);

  // The hidden directory already exists with mode 0755, so the check for 0700 shows that existing
  // directories are tightened, not just new ones created that way.
  auto opened = open_transfer_station(station);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());
  for (const auto& dir : {station_paths::hidden_dir(station), station_paths::objects_path(station),
                          station_paths::staging_path(station)}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_TRUE(fs::is_empty(station_paths::staging_path(station)));
  // The index is written on opening even when there are no entries.
  EXPECT_EQ(read_text(station_paths::index_path(station)), "{\n  \"version\": 1,\n  \"entries\": []\n}");
  EXPECT_EQ(mode_of(station_paths::index_path(station)), 0600u);
}

TEST(OpenTransferStation, RepairsEntriesLeftByAnEarlierRun) {
  TempDir tmp;
  const auto station = tmp / "station";
  auto put_copy = [&](const std::string& id, const std::string& bytes) {
    write_text(station_paths::cached_copy(station, id, "a.txt"), bytes);
  };
  put_copy("entry-1-1", "abc");  // ready and intact
  put_copy("entry-1-2", "ab");   // ready, wrong size
  // entry-1-3: ready, copy missing
  write_text(tmp / "outside.txt", "abc");  // ready, copy is a link to a file of the right size
  fs::create_directories(station_paths::entry_dir(station, "entry-1-4"));
  // The target has the 3 bytes the index expects, so only a check that looks at the link itself
  // can reject this copy.
  fs::create_symlink(tmp / "outside.txt", station_paths::cached_copy(station, "entry-1-4", "a.txt"));

  std::vector<TransferEntry> before = {
      entry("entry-1-1", EntryStatus::ready),     entry("entry-1-2", EntryStatus::ready),
      entry("entry-1-3", EntryStatus::ready),     entry("entry-1-4", EntryStatus::ready),
      entry("entry-1-5", EntryStatus::fetching),  entry("entry-1-6", EntryStatus::sending),
      entry("entry-1-7", EntryStatus::error),     entry("entry-1-8", EntryStatus::missing),
  };
  before[0].cache_file = "stale name";  // recomputed from the name
  // Stores the statuses as given, fetching and sending included, which is the state an interrupted
  // run would leave.
  ASSERT_TRUE(write_transfer_index(station, before));

  // Taken before the open, so an updated_at refreshed by it cannot be smaller.
  const auto start = now_millis();
  auto opened = open_transfer_station(station);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->size(), before.size());

  struct Expect {
    EntryStatus status;
    std::optional<TransferError> error;
  };
  const TransferError interrupted{"interrupted", "Transfer was interrupted by app exit or restart"};
  // An interrupted fetch has no complete copy and ends in error, while an interrupted send goes
  // back to ready and just records the error. entry-1-6 has no cached copy in this test and still
  // becomes ready, so the copy check covers entries that the index already listed as ready. The
  // error and missing entries pass through unchanged.
  const Expect expected[] = {
      {EntryStatus::ready, std::nullopt},
      {EntryStatus::missing, TransferError{"ENOENT", "Cached copy size does not match the index"}},
      {EntryStatus::missing, TransferError{"ENOENT", "Cached copy is missing"}},
      {EntryStatus::missing, TransferError{"ENOENT", "Cached copy size does not match the index"}},
      {EntryStatus::error, interrupted},
      {EntryStatus::ready, interrupted},
      {EntryStatus::error, std::nullopt},
      {EntryStatus::missing, std::nullopt},
  };
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto& got = (*opened)[i];
    EXPECT_EQ(got.id, before[i].id);
    EXPECT_EQ(got.status, expected[i].status) << got.id;
    EXPECT_EQ(got.error, expected[i].error) << got.id;
    EXPECT_EQ(got.cache_file, "a.txt");
    const bool changed = got.status != before[i].status;
    if (changed) {
      EXPECT_GE(got.updated_at, start) << got.id;
    } else {
      // Includes entry-1-1: its cache_file was recomputed, but that alone does not count as an
      // update.
      EXPECT_EQ(got.updated_at, 2u) << got.id;
    }
  }
  EXPECT_EQ(read_index(station), *opened);
}

TEST(OpenTransferStation, DropsEmptyRepeatedAndForeignIds) {
  TempDir tmp;
  const auto station = tmp / "station";
  // Entry ids serve as directory names below the objects directory, so an id containing '..' could
  // lead out of it. This file stands for data that must not be touched.
  write_text(tmp / "keep/precious.txt", "mine");
  auto first = entry("entry-1-1", EntryStatus::error);
  // Same id as the first but with another status and name, so the result shows which of the two
  // was kept.
  auto second = entry("entry-1-1", EntryStatus::missing);
  second.name = "second.txt";
  // Six entries go in and two come out: the first entry-1-1 and entry-2-2, in their original
  // order.
  ASSERT_TRUE(write_transfer_index(station, {entry("", EntryStatus::error), first, entry("../../keep", EntryStatus::error),
                                             second, entry("entry-1-1/../..", EntryStatus::error),
                                             entry("entry-2-2", EntryStatus::missing)}));
  auto opened = open_transfer_station(station);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ((*opened)[0], first);
  EXPECT_EQ((*opened)[1].id, "entry-2-2");
  EXPECT_EQ(read_index(station), *opened);
  EXPECT_EQ(read_text(tmp / "keep/precious.txt"), "mine");
}

TEST(OpenTransferStation, MovesAnUnreadableIndexAsideAndOpensEmpty) {
  // Wrong, absent and repeated version, an array in place of the object, an entry without its
  // required fields, trailing text, and no JSON at all. Unlike the settings, the index does not
  // accept the array form.
  const std::string cases[] = {
      R"({"version":2,"entries":[]})",
      R"({"entries":[]})",
      R"({"version":1,"version":1,"entries":[]})",
      R"([1,[]])",
      R"({"version":1,"entries":[{"id":"entry-1-1"}]})",
      "{\"version\":1,\"entries\":[]}trailing",
      "not json",
  };
  for (const auto& text : cases) {
    TempDir tmp;
    const auto station = tmp / "station";
    write_text(station_paths::index_path(station), text);
    // A cached file whose entry was in the rejected index. It has to survive, although the station
    // opens with no entry that refers to it.
    write_text(station_paths::entry_dir(station, "entry-1-1") / "a.txt", "kept");
    auto opened = open_transfer_station(station);
    ASSERT_TRUE(opened) << text << ": " << opened.error();
    EXPECT_TRUE(opened->empty()) << text;
    const auto aside = files_matching(station_paths::hidden_dir(station), "index.corrupt-");
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read_text(aside[0]), text);
    // A new, empty index takes the place of the one moved aside.
    EXPECT_TRUE(read_index(station).empty());
    EXPECT_EQ(read_text(station_paths::entry_dir(station, "entry-1-1") / "a.txt"), "kept");
  }
  // An index with unknown keys is no reason to move it.
  TempDir tmp;
  write_text(station_paths::index_path(tmp.path()), R"({"entries":[],"note":1,"version":1})");
  ASSERT_TRUE(open_transfer_station(tmp.path()));
  EXPECT_TRUE(files_matching(station_paths::hidden_dir(tmp.path()), "index.corrupt-").empty());
}

TEST(OpenTransferStation, ReportsWhatItCannotDo) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // The parent is a regular file, so creating the station directory itself fails.
  auto blocked = open_transfer_station(tmp / "file/station");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("localfs: Could not create station directory: ")) << blocked.error();

  // A regular file takes the name of the hidden directory. The station directory exists, so the
  // failure comes one step later, at the objects directory.
  write_text(tmp / "s2/.otl-transfer", "x");
  auto objects = open_transfer_station(tmp / "s2");
  ASSERT_FALSE(objects);
  EXPECT_TRUE(objects.error().starts_with("localfs: Could not create objects directory: ")) << objects.error();

  // An index that exists but cannot be read stops the open and is not moved.
  fs::create_directories(station_paths::index_path(tmp / "s3"));
  auto unreadable = open_transfer_station(tmp / "s3");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("localfs: Could not read transfer index: ")) << unreadable.error();
  EXPECT_TRUE(fs::is_directory(station_paths::index_path(tmp / "s3")));
}

TEST(SweepPartialCacheFiles, DeletesOnlyRegularPartFiles) {
  TempDir tmp;
  const auto objects = station_paths::objects_path(tmp.path());
  // The sweep goes by the start of the file name and descends into subdirectories, so both this
  // file and the one in deeper must go.
  write_text(objects / "entry-1-1/.otl-part-job-1-2", "x");
  write_text(objects / "entry-1-1/deeper/.otl-part-job-1-3", "x");
  // Has the marker in the middle of its name, not at the start, so it stays.
  write_text(objects / "entry-1-1/a.otl-part-job", "kept");
  write_text(objects / "entry-1-1/a.txt", "kept");
  write_text(tmp / "target.txt", "kept");
  // Named like a partial file, but a link is not a regular file, so both the link and its target
  // stay.
  fs::create_symlink(tmp / "target.txt", objects / "entry-1-1/.otl-part-link");
  fs::create_directories(tmp / "elsewhere");
  write_text(tmp / "elsewhere/.otl-part-x", "kept");
  // A linked directory must not be entered. Otherwise the matching file in elsewhere, outside the
  // station, would be deleted.
  fs::create_directory_symlink(tmp / "elsewhere", objects / "entry-1-2");

  sweep_partial_cache_files(tmp.path());
  EXPECT_FALSE(fs::exists(objects / "entry-1-1/.otl-part-job-1-2"));
  EXPECT_FALSE(fs::exists(objects / "entry-1-1/deeper/.otl-part-job-1-3"));
  EXPECT_TRUE(fs::exists(objects / "entry-1-1/a.otl-part-job"));
  EXPECT_TRUE(fs::exists(objects / "entry-1-1/a.txt"));
  EXPECT_TRUE(fs::is_symlink(objects / "entry-1-1/.otl-part-link"));
  EXPECT_TRUE(fs::exists(tmp / "target.txt"));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/.otl-part-x"));

  sweep_partial_cache_files(tmp / "no-such-station");  // nothing to walk, no failure
}

TEST(ResetStagingDirectory, EmptiesAndRestrictsWithoutFollowingALink) {
  TempDir tmp;
  write_text(tmp / "outside/keep.txt", "kept");
  const auto staging = station_paths::staging_path(tmp / "station");
  // Creates only the parent, so the link can take the place of the staging directory.
  fs::create_directories(staging.parent_path());
  fs::create_directory_symlink(tmp / "outside", staging);
  // The link itself is removed and a real directory put in its place. Emptying through the link
  // would delete keep.txt.
  ASSERT_TRUE(reset_staging_directory(tmp / "station"));
  EXPECT_FALSE(fs::is_symlink(staging));
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_EQ(mode_of(staging), 0700u);
  EXPECT_EQ(read_text(tmp / "outside/keep.txt"), "kept");

  write_text(tmp / "blocked/.otl-transfer", "x");
  auto blocked = reset_staging_directory(tmp / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("localfs: Could not create staging directory " +
                                          station_paths::staging_path(tmp / "blocked").string() + ": "))
      << blocked.error();
}

// ---- start-up ----

TEST(StartTransferStation, FirstStartOpensTheDefaultAndWritesTheSettings) {
  TempDir data;
  // There is no settings file yet, which counts as a normal start with the defaults and not as a
  // fallback.
  const auto start = start_transfer_station(data.path());
  EXPECT_EQ(start.settings, default_transfer_settings(data.path()));
  EXPECT_EQ(start.active_dir, data / "transfer-station");
  EXPECT_FALSE(start.fallback);
  EXPECT_FALSE(start.degraded);
  EXPECT_FALSE(start.init_error);
  EXPECT_TRUE(fs::exists(station_paths::index_path(data / "transfer-station")));
  // Spells out the default quota, 10 * 1024 * 1024 * 1024 = 10737418240, so a change to the
  // constant shows up here.
  EXPECT_EQ(read_text(data / "transfer-settings.json"),
            "{\n  \"stationDir\": \"" + (data / "transfer-station").string() + "\",\n  \"quotaBytes\": 10737418240\n}");
}

TEST(StartTransferStation, ConfiguredDirectoryIsUsedAndTheSettingsRewritten) {
  TempDir data;
  const auto configured = data / "mine";
  // Padding around the path and a quota of 0 are both corrected on reading. The check of the file
  // below shows that the corrected values are also written back.
  write_text(data / "transfer-settings.json", "{\"quotaBytes\":0,\"stationDir\":\" " + configured.string() + " \"}");
  const auto start = start_transfer_station(data.path());
  EXPECT_EQ(start.active_dir, configured);
  EXPECT_FALSE(start.fallback);
  EXPECT_EQ(start.settings, (TransferSettings{configured.string(), kDefaultQuotaBytes}));
  EXPECT_EQ(read_text(data / "transfer-settings.json"),
            "{\n  \"stationDir\": \"" + configured.string() + "\",\n  \"quotaBytes\": 10737418240\n}");
}

TEST(StartTransferStation, FallsBackAndKeepsWhatTheUserConfigured) {
  {  // invalid directory: only the default is tried
    TempDir data;
    const std::string file = R"({"stationDir":"relative/dir","quotaBytes":7})";
    write_text(data / "transfer-settings.json", file);
    const auto start = start_transfer_station(data.path());
    EXPECT_EQ(start.active_dir, data / "transfer-station");
    EXPECT_TRUE(start.fallback);
    EXPECT_FALSE(start.degraded);
    EXPECT_EQ(start.init_error, "EINVAL: Transfer station directory must be an absolute path");
    // The settings keep the configured directory even though the default one is in use, so
    // active_dir, not settings, tells where the station really is.
    EXPECT_EQ(start.settings, (TransferSettings{"relative/dir", 7}));
    // The file is not rewritten after a fallback, so the next start reads the configured directory
    // again.
    EXPECT_EQ(read_text(data / "transfer-settings.json"), file);
  }
  {  // invalid directory and a blocked default: degraded, the safe directory is not tried
    TempDir data;
    write_text(data / "transfer-settings.json", R"({"stationDir":"","quotaBytes":7})");
    // A regular file in the place of the default directory keeps it from being created.
    write_text(data / "transfer-station", "blocked");
    const auto start = start_transfer_station(data.path());
    EXPECT_TRUE(start.degraded);
    // fallback means that another directory was opened, so it stays false when none could be.
    EXPECT_FALSE(start.fallback);
    EXPECT_TRUE(start.entries.empty());
    // Still names the default directory, although it could not be opened.
    EXPECT_EQ(start.active_dir, data / "transfer-station");
    ASSERT_TRUE(start.init_error);
    EXPECT_TRUE(start.init_error->starts_with("EINVAL: Transfer station directory must not be empty; fallback " +
                                              (data / "transfer-station").string() +
                                              " unavailable: localfs: Could not create station directory: "))
        << *start.init_error;
    EXPECT_FALSE(fs::exists(data / "transfer-station-safe"));
  }
}

TEST(StartTransferStation, ChainsTheReasonOfEveryCandidate) {
  {  // configured, default and safe all blocked
    TempDir data;
    write_text(data / "blocker", "x");
    write_text(data / "transfer-station", "x");
    write_text(data / "transfer-station-safe", "x");
    // Valid as a path but impossible to create, since its parent is a regular file. It therefore
    // passes validation and fails on opening, which brings the safe directory into the chain.
    const auto configured = data / "blocker/station";
    const std::string file = "{\"stationDir\":\"" + configured.string() + "\",\"quotaBytes\":9}";
    write_text(data / "transfer-settings.json", file);
    const auto start = start_transfer_station(data.path());
    EXPECT_TRUE(start.degraded);
    ASSERT_TRUE(start.init_error);
    const auto& e = *start.init_error;
    // Each failed candidate adds its own "; fallback <directory> unavailable: <reason>" to the
    // message. The positions found here prove that the default was tried before the safe
    // directory.
    const auto def = e.find("; fallback " + (data / "transfer-station").string() + " unavailable: localfs: ");
    const auto safe = e.find("; fallback " + (data / "transfer-station-safe").string() + " unavailable: localfs: ");
    EXPECT_TRUE(e.starts_with("localfs: Could not create station directory: ")) << e;
    EXPECT_NE(def, std::string::npos) << e;
    EXPECT_NE(safe, std::string::npos) << e;
    EXPECT_LT(def, safe);
    EXPECT_EQ(read_text(data / "transfer-settings.json"), file);
  }
  {  // configured equals the default (written differently): straight to the safe directory
    TempDir data;
    write_text(data / "transfer-station/.otl-transfer", "x");
    // The doubled and trailing slashes make the text differ from the default path, so the two must
    // be compared as paths. Otherwise the default would be tried a second time.
    write_text(data / "transfer-settings.json",
               "{\"stationDir\":\"" + data.path().string() + "//transfer-station/\",\"quotaBytes\":9}");
    const auto start = start_transfer_station(data.path());
    EXPECT_EQ(start.active_dir, data / "transfer-station-safe");
    EXPECT_TRUE(start.fallback);
    ASSERT_TRUE(start.init_error);
    EXPECT_TRUE(start.init_error->starts_with("localfs: Could not create objects directory: ")) << *start.init_error;
    // Just the first reason is reported, because the next candidate opened.
    EXPECT_EQ(start.init_error->find("fallback"), std::string::npos) << *start.init_error;
  }
}

// ---- the atomic writer ----

TEST(AtomicWriteTransferFile, RenameOntoADirectoryLeavesItAndNoTemporaryFile) {
  TempDir tmp;
  const auto target = tmp / "out.json";
  // A file cannot be renamed onto a directory, so the new content reaches the temporary file and
  // the last step fails. The temporary file then has to be removed.
  write_text(target / "inside.txt", "kept");
  auto r = atomic_write_transfer_file(target, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("localfs: Could not commit " + target.string() + ": ")) << r.error();
  EXPECT_EQ(read_text(target / "inside.txt"), "kept");
  EXPECT_FALSE(fs::exists(tmp / "out.json.tmp"));
}

TEST(AtomicWriteTransferFile, ReportsTheStepThatFailed) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // The parent directory is created on demand, and a regular file in the path makes that first
  // step fail.
  auto parent = atomic_write_transfer_file(tmp / "file/sub/out.json", "x");
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().starts_with("localfs: Could not create directory " + (tmp / "file/sub").string() + ": "))
      << parent.error();

  // A non-empty directory holds the temporary name, so the file cannot be opened there or the
  // obstacle simply removed.
  fs::create_directories(tmp / "out.json.tmp/busy");
  auto temp = atomic_write_transfer_file(tmp / "out.json", "x");
  ASSERT_FALSE(temp);
  EXPECT_TRUE(temp.error().starts_with("localfs: Could not write " + (tmp / "out.json.tmp").string() + ": "))
      << temp.error();
  // The target name must not appear before the content is complete under the temporary name.
  EXPECT_FALSE(fs::exists(tmp / "out.json"));

  // A name that is not UTF-8 gets the fixed temporary name.
  ASSERT_TRUE(atomic_write_transfer_file(tmp / "bad\xff", "x"));
  EXPECT_EQ(read_text(tmp / "bad\xff"), "x");
  // The fixed temporary name must be gone as well once the rename has succeeded.
  EXPECT_FALSE(fs::exists(tmp / "transfer.tmp"));
}

// Sets or clears the immutable flag; false where the file system or the user cannot.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Sets the flags only after they were read. Starting from 0 would clear the file's other
  // attributes.
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST(WriteTransferIndex, FailedRenameLeavesTheOldIndexIntact) {
  TempDir tmp;
  const auto station = tmp / "station";
  const std::vector<TransferEntry> old_entries = {entry("entry-1-1", EntryStatus::ready)};
  ASSERT_TRUE(write_transfer_index(station, old_entries));
  const auto index = station_paths::index_path(station);
  const auto before = read_text(index);
  // An immutable file cannot be replaced by a rename even though its directory is writable, so the
  // write fails at its last step. Setting the flag needs privileges and file system support, hence
  // the skip.
  if (!set_immutable(index, true)) GTEST_SKIP() << "the immutable flag cannot be set here";
  auto r = write_transfer_index(station, {entry("entry-1-1", EntryStatus::ready), entry("entry-1-2", EntryStatus::error)});
  // Cleared before the first assertion, because a fatal one leaves the test at once and the
  // temporary directory could then not be deleted.
  set_immutable(index, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("localfs: Could not commit " + index.string() + ": ")) << r.error();
  EXPECT_EQ(read_text(index), before);
  EXPECT_EQ(read_index(station), old_entries);
  EXPECT_FALSE(fs::exists(index.string() + ".tmp"));
}

TEST(LocalTransferIoError, CodesByTheKindOfFailure) {
  // EPERM shares the code of EACCES, and ENOTDIR that of EINVAL. An errno without a code of its
  // own, here ENOSPC, is reported as localfs.
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "ENOENT"}, {EACCES, "EACCES"}, {EPERM, "EACCES"},  {EEXIST, "EEXIST"},
      {ENOTDIR, "EINVAL"}, {EINVAL, "EINVAL"}, {EISDIR, "EISDIR"}, {ENOSPC, "localfs"},
  };
  for (const auto& [e, code] : cases) {
    EXPECT_EQ(local_transfer_io_error("create staging file", "/st/x", e),
              code + ": create staging file failed for /st/x: " + errno_text(e));
  }
  // The overload for std::error_code must give the same code and text as the plain errno value.
  EXPECT_EQ(local_transfer_io_error("stat", "/x", std::make_error_code(std::errc::no_such_file_or_directory)),
            "ENOENT: stat failed for /x: " + errno_text(ENOENT));
}

}  // namespace
}  // namespace otl::transfer
