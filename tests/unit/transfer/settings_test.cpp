/*
 * Tests changing a live station's settings, reading its snapshot, telling its subscribers and
 * turning failure text into coded errors. A change is checked in up to three places that must
 * agree: the station's memory, the settings file and the message sent. A new quota takes effect
 * even while jobs run, but a move needs an idle station and replaces entries and jobs with what
 * the new directory holds. A refused change must leave settings and subscribers untouched.
 */
#include "otl/transfer/settings.hpp"

#include <gtest/gtest.h>

#include "otl/transfer/paths.hpp"
#include "support.hpp"

namespace otl::transfer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_text;

// Builds a finished entry whose names derive from the id. Its size of 3 matches the three-byte
// copies written by the move test.
TransferEntry ready_entry(const std::string& id) {
  TransferEntry e;
  e.id = id;
  e.name = id + ".txt";
  e.size = 3;
  e.source_kind = SourceKind::remote;
  e.source_path = "/src/" + id + ".txt";
  e.status = EntryStatus::ready;
  e.cache_file = id + ".txt";
  return e;
}

// The fixture supplies the open station, its data directory and a sink that records messages; the
// helpers here reach into the station's state directly.
class SettingsTest : public testing::StationFixture {
 protected:
  // Puts a job straight into the table without starting any work, so a test can have a running or
  // queued job that never moves on. An id already in the table keeps its first slot.
  void add_job(const std::string& id, JobState state, std::uint64_t created_at = 1) {
    JobSlot slot;
    slot.job = TransferJob{id, "e1", JobKind::fetch, "conn-1", state, 0, 9, std::nullopt, std::nullopt, created_at, 1};
    // The guard returned by lock_state() is a temporary, so the lock is released at the end of
    // this statement.
    station_->lock_state()->jobs.emplace(id, std::move(slot));
  }

  // Reads the file again on each call, so it shows what was saved and not what the station has in
  // memory.
  TransferSettings file_settings() { return read_transfer_settings(data_.path()); }

  // A second directory, apart from the station's data, used as the place to move to.
  TempDir other_;
};

TEST_F(SettingsTest, QuotaAloneChangesFileAndNotifiesWhileJobsRun) {
  add_job("job-1", JobState::running);
  station_->lock_state()->entries.push_back(ready_entry("e1"));
  const auto dir = station_active_dir(*station_);

  // An unset directory means no move, which is why the running job does not block this call.
  auto applied = apply_transfer_settings(*station_, std::nullopt, 1234);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->quota_bytes, 1234u);
  EXPECT_EQ(file_settings().quota_bytes, 1234u);
  EXPECT_EQ(transfer_settings_get(*station_).quota_bytes, 1234u);
  ASSERT_EQ(sink_->messages.size(), 1u);
  auto event = nlohmann::json::parse(sink_->messages[0]);
  EXPECT_EQ(event["type"], "settingsChanged");
  EXPECT_EQ(event["settings"]["quotaBytes"], 1234);

  // Declared after the last call that needs the station, because this guard holds the lock until
  // the test ends.
  auto state = station_->lock_state();
  EXPECT_EQ(state->active_dir, dir);
  EXPECT_EQ(state->entries.size(), 1u);
  EXPECT_EQ(state->jobs.at("job-1").job.state, JobState::running);
}

TEST_F(SettingsTest, RefusalsLeaveSettingsAlone) {
  const auto before = transfer_settings_get(*station_);
  // The expected text is compared as a prefix, so the relative path case can pin the code alone.
  struct Case {
    const char* name;
    std::function<void(StationState&)> arrange;
    std::optional<std::string> dir;
    std::optional<std::uint64_t> quota;
    std::string expected;
  };
  // This directory exists and could be opened, so the two move cases can fail only because of the
  // work they arrange.
  const std::string target = other_.path().string();
  // The quota of 0 is a set optional holding zero, which is refused; an unset one would mean no
  // change. The two flags block even a change of quota, while a queued job or an open upload
  // blocks a move.
  const std::vector<Case> cases = {
      {"quota zero", [](StationState&) {}, std::nullopt, 0, "EINVAL: Quota must be greater than zero"},
      {"relative dir", [](StationState&) {}, std::string("rel/dir"), std::nullopt, "EINVAL:"},
      {"shutting down", [](StationState& s) { s.shutting_down = true; }, std::nullopt, 5,
       "EBUSY: Transfer station is shutting down"},
      {"clearing", [](StationState& s) { s.clearing = true; }, std::nullopt, 5,
       "EBUSY: Transfer station is being cleared"},
      {"move with queued job",
       [](StationState& s) {
         JobSlot slot;
         slot.job.id = "j";
         slot.job.state = JobState::queued;
         s.jobs.emplace("j", slot);
       },
       target, std::nullopt, "EBUSY: Cannot change the station directory while transfers are active"},
      {"move with staging upload", [](StationState& s) { s.staging.emplace("s", StagingUpload{"s", "n", {}, 4, 0}); },
       target, std::nullopt, "EBUSY: Cannot change the station directory while transfers are active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Resets what the case before arranged, so each refusal has one cause. The inner block ends
      // the guard before the settings are applied, since that call needs the same state.
      auto state = station_->lock_state();
      state->jobs.clear();
      state->staging.clear();
      state->shutting_down = state->clearing = false;
      c.arrange(*state);
    }
    auto applied = apply_transfer_settings(*station_, c.dir, c.quota);
    ASSERT_FALSE(applied);
    // rfind with position 0 tests the start of the text only, so this is a prefix check.
    EXPECT_EQ(applied.error().rfind(c.expected, 0), 0u) << applied.error();
    EXPECT_EQ(transfer_settings_get(*station_), before);
    EXPECT_EQ(file_settings(), before);
  }
  // Checked after the loop, so it covers every case: a refusal sends nothing.
  EXPECT_TRUE(sink_->messages.empty());
}

TEST_F(SettingsTest, MoveListsNewEntriesAndLeavesOldFiles) {
  const std::string old_id = "entry-1-1", new_id = "entry-2-2";
  const auto old_dir = station_active_dir(*station_);
  // The old entry is put in both the index file and memory, so the test can tell them apart later:
  // memory must lose it and the file must keep it.
  ASSERT_TRUE(write_transfer_index(old_dir, {ready_entry(old_id)}));
  station_->lock_state()->entries = {ready_entry(old_id)};
  write_text(station_paths::cached_copy(old_dir, old_id, old_id + ".txt"), "abc");
  add_job("job-done", JobState::done);  // an ended job does not block the move

  const auto new_dir = other_ / "station";
  // Opened once beforehand and then given a copy and an index, so the move finds a station with
  // content of its own.
  ASSERT_TRUE(open_transfer_station(new_dir));
  write_text(station_paths::cached_copy(new_dir, new_id, new_id + ".txt"), "xyz");
  ASSERT_TRUE(write_transfer_index(new_dir, {ready_entry(new_id)}));

  // The blanks around the path are trimmed before it is used and saved, as the next checks show.
  auto applied = apply_transfer_settings(*station_, "  " + new_dir.string() + "  ", std::nullopt);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->station_dir, new_dir.string());
  EXPECT_EQ(file_settings().station_dir, new_dir.string());

  auto snapshot = transfer_snapshot(*station_);
  EXPECT_EQ(snapshot.active_dir, new_dir.string());
  // The list comes from the new directory's index. The old entry is neither carried over nor
  // merged in.
  ASSERT_EQ(snapshot.entries.size(), 1u);
  EXPECT_EQ(snapshot.entries[0].id, new_id);
  EXPECT_EQ(snapshot.entries[0].status, EntryStatus::ready);
  // The ended job allowed the move but does not outlive it, because the job table starts empty in
  // the new station.
  EXPECT_TRUE(snapshot.jobs.empty());
  EXPECT_EQ(read_text(station_paths::cached_copy(old_dir, old_id, old_id + ".txt")), "abc");
  auto old_index = parse_transfer_index(read_text(station_paths::index_path(old_dir)));
  ASSERT_TRUE(old_index);
  EXPECT_EQ(old_index->size(), 1u);
  ASSERT_EQ(sink_->messages.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sink_->messages[0])["type"], "settingsChanged");
}

TEST_F(SettingsTest, SameDirectoryReopensOnlyAFallbackStation) {
  // Healthy: the same directory is not reopened, so the job table survives.
  add_job("job-done", JobState::done);
  const auto dir = station_active_dir(*station_);
  // The directory equals the active one, so no reopening is needed; a reopening would have emptied
  // the job table.
  ASSERT_TRUE(apply_transfer_settings(*station_, dir.string(), std::nullopt));
  EXPECT_EQ(station_->lock_state()->jobs.size(), 1u);

  // Fallback: applying its own directory retries it and clears the flags.
  StationStart start;
  // The settings name one directory while the station works in another, which is the state after a
  // failed open at start.
  start.settings = TransferSettings{(other_ / "wanted").string(), kDefaultQuotaBytes};
  start.active_dir = other_ / "fallback";
  start.fallback = true;
  start.init_error = "localfs: could not open the configured directory";
  ASSERT_TRUE(open_transfer_station(start.active_dir));
  open(std::make_shared<TransferStation>(data_.path(), start));
  // Passing the active directory makes the fallback the chosen one: its path replaces "wanted" in
  // the settings.
  auto applied = apply_transfer_settings(*station_, start.active_dir.string(), std::nullopt);
  ASSERT_TRUE(applied) << applied.error();
  auto snapshot = transfer_snapshot(*station_);
  EXPECT_FALSE(snapshot.fallback);
  EXPECT_FALSE(snapshot.degraded);
  EXPECT_FALSE(snapshot.init_error);
  EXPECT_EQ(snapshot.settings.station_dir, start.active_dir.string());
}

TEST_F(SettingsTest, UnopenableDirectoryLeavesStationUnchanged) {
  write_text(other_ / "file", "x");  // a regular file where the directory should be
  const auto before = transfer_snapshot(*station_);
  auto applied = apply_transfer_settings(*station_, (other_ / "file").string(), std::nullopt);
  ASSERT_FALSE(applied);
  // The open has to be tried before memory or file is changed, or a failure would leave the
  // station pointing at a directory it cannot use.
  EXPECT_EQ(transfer_snapshot(*station_).active_dir, before.active_dir);
  EXPECT_EQ(file_settings(), before.settings);
}

TEST_F(SettingsTest, SnapshotOrdersJobsAndShowsNoInitError) {
  auto empty = to_ordered_json(transfer_snapshot(*station_));
  EXPECT_EQ(empty["version"], 1);
  EXPECT_TRUE(empty["jobs"].is_array() && empty["jobs"].empty());
  EXPECT_TRUE(empty["initError"].is_null());

  // The creation times are picked so that only they explain the result: insertion gives b, a, c
  // and the ids give a, b, c, but times 10, 20 and 30 give c, a, b.
  add_job("b", JobState::queued, 30);
  add_job("a", JobState::done, 20);
  add_job("c", JobState::failed, 10);
  auto snapshot = transfer_snapshot(*station_);
  ASSERT_EQ(snapshot.jobs.size(), 3u);
  EXPECT_EQ(snapshot.jobs[0].id, "c");
  EXPECT_EQ(snapshot.jobs[1].id, "a");
  EXPECT_EQ(snapshot.jobs[2].id, "b");
}

TEST_F(SettingsTest, GoneSubscriberIsDroppedOthersStillReceive) {
  // This sink refuses its first message, which is how the station learns that the subscriber is
  // gone.
  auto gone = std::make_shared<RecordingSink>(false);
  auto late = std::make_shared<RecordingSink>();
  transfer_subscribe(*station_, std::make_shared<Channel>(gone, 2));
  transfer_subscribe(*station_, std::make_shared<Channel>(late, 3));
  ASSERT_TRUE(apply_transfer_settings(*station_, std::nullopt, 77));
  // The fixture's subscriber and the late one remain. The failed send removes its own channel
  // without stopping delivery to the one after it.
  EXPECT_EQ(station_->lock_state()->subscribers.size(), 2u);
  // A second change shows that both remaining channels still work, giving each sink two messages.
  ASSERT_TRUE(apply_transfer_settings(*station_, std::nullopt, 78));
  EXPECT_EQ(sink_->messages.size(), 2u);
  EXPECT_EQ(late->messages.size(), 2u);
}

TEST(MapTransferError, CodesAndFallbacks) {
  struct Case {
    std::string text, code, message;
  };
  // The text before the first colon counts as a code only if it is on the station's list; then the
  // message is the rest, later colons included. Otherwise the whole text stays as the message,
  // with "not_found" for the missing connection and "internal" for the others.
  const std::vector<Case> cases = {
      {"EQUOTA: Station quota exceeded", "EQUOTA", "Station quota exceeded"},
      {"localfs: disk gone: really", "localfs", "disk gone: really"},
      {"interrupted: x", "interrupted", "x"},
      {"ETIMEDOUT: slow", "internal", "ETIMEDOUT: slow"},  // a code outside the station's list
      {"SSH connection not found: c1", "not_found", "SSH connection not found: c1"},
      {"something broke", "internal", "something broke"},
  };
  for (const auto& c : cases) {
    auto e = map_transfer_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_FALSE(e.details) << c.text;
  }
}

}  // namespace
}  // namespace otl::transfer
