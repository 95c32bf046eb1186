/*
 * Plants entries, jobs and batches straight into a station's locked state, calls the functions
 * that end jobs, shut the station down or broadcast events, and checks what changed. A job points
 * to its entry by id and a batch to its jobs by id, so the planted rows have to agree with each
 * other. Results are read from three places: the state in memory, the JSON messages collected by
 * the sink, and the index and cache files on disk. Reading the event types also clears them, so an
 * assertion sees just the events since the previous read.
 */
#include <gtest/gtest.h>

#include <thread>

#include "otl/transfer/paths.hpp"
#include "otl/transfer/station.hpp"
#include "support.hpp"

namespace otl::transfer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_text;

// Compared as a whole value, so both code and text are pinned. One test hands it in as the given
// error, while the shutdown test expects the station to produce the same one itself.
const TransferError kInterrupted{"interrupted", "Transfer was interrupted by app exit or restart"};

// Because rows bypass the real fetch and send paths, a test can begin from whatever combination of
// statuses it needs, including a job whose cached copy is gone.
class StationTest : public testing::StationFixture {
 protected:

  // The reference points into state->entries, but the lock ends with this call. Adding another
  // entry may move the list, so use the reference before the next add_entry and before other
  // threads touch the state.
  TransferEntry& add_entry(const std::string& id, EntryStatus status, std::uint64_t size = 3) {
    TransferEntry e;
    e.id = id;
    e.name = "a.txt";
    e.size = size;
    e.source_kind = SourceKind::remote;
    e.source_path = "/remote/a.txt";
    e.connection_id = "conn-1";
    e.status = status;
    e.cache_file = "a.txt";
    auto state = station_->lock_state();
    state->entries.push_back(e);
    return state->entries.back();
  }

  // Returns the slot's cancel flag, which stays shared with the stored slot, so a test can later
  // see whether the station raised it. Jobs start with bytes at 1, which tells untouched progress
  // from completed progress.
  std::shared_ptr<std::atomic<bool>> add_job(const std::string& id, const std::string& entry_id, JobKind kind,
                                             JobState state, std::optional<std::string> batch = std::nullopt,
                                             std::optional<SendTarget> target = std::nullopt) {
    JobSlot slot;
    slot.job = TransferJob{id, entry_id, kind, "conn-1", state, 1, 9, std::nullopt, batch, 1, 1};
    slot.send_target = std::move(target);
    // Must be copied before the slot is moved into the table, because a moved-from shared_ptr is
    // null.
    auto flag = slot.cancel;
    // emplace keeps an existing row, so ids must be unique within a test: a repeated one would
    // return the flag of a slot that was not stored.
    station_->lock_state()->jobs.emplace(id, std::move(slot));
    return flag;
  }

  // Returns a copy made under the lock, usable as a snapshot for before-and-after comparisons. An
  // id that is not in the table makes at() throw.
  TransferJob job(const std::string& id) { return station_->lock_state()->jobs.at(id).job; }
  // The lookup result is dereferenced directly, so the id must belong to a planted entry.
  TransferEntry entry(const std::string& id) { return *station_->lock_state()->find_entry(id); }

  // The "type" of every event so far, then forgets them.
  std::vector<std::string> take_event_types() {
    // Takes no lock, so call it when no other thread can be sending.
    std::vector<std::string> types;
    for (const auto& m : sink_->messages) types.push_back(nlohmann::json::parse(m)["type"]);
    sink_->messages.clear();
    return types;
  }

  // Reads the file rather than the state, so comparing the result with state->entries shows that a
  // change was also persisted. Entries that cannot be decoded record a failure and yield an empty
  // list.
  std::vector<TransferEntry> index_entries() {
    auto node = json::parse(read_text(station_paths::index_path(dir_)));
    EXPECT_TRUE(node);
    auto entries = json::read_node<std::vector<TransferEntry>>(*node->member("entries"));
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<TransferEntry>{};
  }

};

TEST_F(StationTest, StartsFromWhatStartUpChose) {
  auto state = station_->lock_state();
  EXPECT_EQ(station_->data_dir(), data_.path());
  EXPECT_EQ(state->active_dir, data_ / "transfer-station");
  EXPECT_EQ(state->settings, default_transfer_settings(data_.path()));
  // One assertion covers four flags: the expression turns true as soon as one of them is set.
  EXPECT_FALSE(state->fallback || state->degraded || state->clearing || state->shutting_down);
  EXPECT_FALSE(state->init_error);
}

TEST_F(StationTest, FinishedFetchMakesTheEntryReadyOnce) {
  add_entry("entry-1-1", EntryStatus::fetching);
  add_job("job-1-2", "entry-1-1", JobKind::fetch, JobState::running);
  // The partial file's path depends on both the entry and the job, so the ids here must match the
  // planted rows for the job's end to find it.
  const auto part = station_paths::part_file(dir_, "entry-1-1", "job-1-2");
  write_text(part, "partial");

  // The last argument is the number of bytes copied. The entry was planted with size 3 and must
  // end with 5.
  EXPECT_TRUE(finish_transfer_job(*station_, "job-1-2", JobState::done, std::nullopt, 5));
  const auto done = job("job-1-2");
  EXPECT_EQ(done.state, JobState::done);
  EXPECT_EQ(done.bytes, done.total);
  const auto e = entry("entry-1-1");
  EXPECT_EQ(e.status, EntryStatus::ready);
  EXPECT_EQ(e.size, 5u);  // what was copied, not what was announced
  EXPECT_FALSE(e.error);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(index_entries(), std::vector<TransferEntry>{e});
  EXPECT_EQ(take_event_types(), (std::vector<std::string>{"jobState", "entryUpdated"}));

  // A job ends once: later calls change nothing and send nothing.
  EXPECT_FALSE(finish_transfer_job(*station_, "job-1-2", JobState::failed, make_transfer_error("sftp", "late")));
  EXPECT_FALSE(finish_transfer_job(*station_, "job-unknown", JobState::failed, std::nullopt));
  // Compares the whole job, so a late call may not even add its error.
  EXPECT_EQ(job("job-1-2"), done);
  EXPECT_TRUE(take_event_types().empty());
}

TEST_F(StationTest, UnfinishedFetchLeavesTheEntryInError) {
  struct Case {
    JobState state;
    std::optional<TransferError> given;
    TransferError expected;
  };
  // The first case gives no error, so the entry gets a default one while the job's own error stays
  // empty. In the other two, the given error reaches both.
  const Case cases[] = {
      {JobState::cancelled, std::nullopt, {"cancelled", "Fetch did not complete"}},
      {JobState::failed, TransferError{"sftp", "SSH connection conn-1 closed during transfer"},
       {"sftp", "SSH connection conn-1 closed during transfer"}},
      {JobState::interrupted, kInterrupted, kInterrupted},
  };
  // All cases share one station, so the counter keeps their entry and job ids apart.
  int n = 0;
  for (const auto& c : cases) {
    const auto entry_id = "entry-1-" + std::to_string(++n);
    const auto job_id = "job-2-" + std::to_string(n);
    add_entry(entry_id, EntryStatus::fetching);
    add_job(job_id, entry_id, JobKind::fetch, JobState::queued);
    write_text(station_paths::part_file(dir_, entry_id, job_id), "x");
    ASSERT_TRUE(finish_transfer_job(*station_, job_id, c.state, c.given));
    EXPECT_EQ(job(job_id).state, c.state);
    // Still the planted value: unlike a finished job, an unfinished one does not have its progress
    // raised to the total.
    EXPECT_EQ(job(job_id).bytes, 1u);
    EXPECT_EQ(job(job_id).error, c.given);
    EXPECT_EQ(entry(entry_id).status, EntryStatus::error);
    EXPECT_EQ(entry(entry_id).error, c.expected);
    EXPECT_FALSE(fs::exists(station_paths::part_file(dir_, entry_id, job_id)));
  }
}

TEST_F(StationTest, SendBatchRecordsDeliveriesAndReportsWhenItsLastJobEnds) {
  add_entry("entry-1-1", EntryStatus::sending);
  write_text(station_paths::cached_copy(dir_, "entry-1-1", "a.txt"), "abc");
  add_entry("entry-1-2", EntryStatus::sending);  // its cached copy is gone
  // Names entry-1-1 even for job-3-3. The entry to update comes from the job's own entry_id, as
  // the final check on entry-1-2 shows.
  const SendTarget target{"entry-1-1", "conn-1", "/srv", "/srv/a.txt", "a.txt", false};
  add_job("job-3-1", "entry-1-1", JobKind::send, JobState::running, "batch-3-0", target);
  add_job("job-3-2", "entry-1-1", JobKind::send, JobState::queued, "batch-3-0", target);
  add_job("job-3-3", "entry-1-2", JobKind::send, JobState::queued, "batch-3-0", target);
  station_->lock_state()->batches["batch-3-0"] = TransferBatch{{"job-3-1", "job-3-2", "job-3-3"}, 0, 0, 0, 2};

  ASSERT_TRUE(finish_transfer_job(*station_, "job-3-1", JobState::done, std::nullopt));
  auto e = entry("entry-1-1");
  // Ready after the first send, although job-3-2 is still queued for the same entry.
  EXPECT_EQ(e.status, EntryStatus::ready);
  ASSERT_EQ(e.deliveries.size(), 1u);
  EXPECT_EQ(e.deliveries[0].connection_id, "conn-1");
  EXPECT_EQ(e.deliveries[0].target_dir, "/srv");
  EXPECT_EQ(e.deliveries[0].target_path, "/srv/a.txt");
  EXPECT_EQ(e.deliveries[0].name, "a.txt");
  // The delivery and the entry update carry the same timestamp.
  EXPECT_EQ(e.deliveries[0].completed_at, e.updated_at);
  EXPECT_EQ(take_event_types(), (std::vector<std::string>{"jobState", "entryUpdated"}));

  const auto failure = make_transfer_error("EACCES", "SFTP open denied for /srv/a.txt: Permission denied");
  ASSERT_TRUE(finish_transfer_job(*station_, "job-3-2", JobState::failed, failure));
  // A failed send does not spoil an entry whose cached copy is still there: it stays ready,
  // records the error and keeps the earlier delivery.
  EXPECT_EQ(entry("entry-1-1").status, EntryStatus::ready);
  EXPECT_EQ(entry("entry-1-1").error, failure);
  EXPECT_EQ(entry("entry-1-1").deliveries.size(), 1u);
  EXPECT_TRUE(station_->lock_state()->batches.count("batch-3-0"));
  // Drops the events of job-3-2, so the last list covers job-3-3 alone.
  take_event_types();

  ASSERT_TRUE(finish_transfer_job(*station_, "job-3-3", JobState::cancelled, make_transfer_error("cancelled", "Transfer cancelled")));
  // With no cached copy left there is nothing to send again, so the entry becomes missing instead
  // of ready.
  EXPECT_EQ(entry("entry-1-2").status, EntryStatus::missing);
  EXPECT_FALSE(station_->lock_state()->batches.count("batch-3-0"));
  EXPECT_EQ(take_event_types(), (std::vector<std::string>{"jobState", "entryUpdated", "batchDone"}));
  EXPECT_EQ(index_entries(), station_->lock_state()->entries);
}

TEST_F(StationTest, BatchDoneCountsEveryOutcome) {
  add_entry("entry-1-1", EntryStatus::ready);
  write_text(station_paths::cached_copy(dir_, "entry-1-1", "a.txt"), "abc");
  const SendTarget target{"entry-1-1", "conn-1", "/srv", "/srv/a.txt", "a.txt", true};
  // Failed and interrupted both count as failed, which gives the 2 expected below; done and
  // cancelled give 1 each.
  const JobState ends[] = {JobState::done, JobState::cancelled, JobState::failed, JobState::interrupted};
  TransferBatch batch;
  batch.skipped = 1;
  for (int i = 0; i < 4; ++i) {
    const auto id = "job-4-" + std::to_string(i);
    add_job(id, "entry-1-1", JobKind::send, JobState::queued, "batch-4-0", target);
    batch.job_ids.insert(id);
  }
  batch.job_ids.insert("job-gone");  // ids no longer in the table count as finished
  station_->lock_state()->batches["batch-4-0"] = batch;
  for (int i = 0; i < 4; ++i) finish_transfer_job(*station_, "job-4-" + std::to_string(i), ends[i], std::nullopt);
  ASSERT_FALSE(sink_->messages.empty());
  // The four real jobs add up to 1 + 2 + 1, job-gone adds to no count, and skipped is carried over
  // from the batch. The raw text is compared, so key order matters too.
  EXPECT_EQ(sink_->messages.back(),
            R"({"type":"batchDone","batchId":"batch-4-0","succeeded":1,"failed":2,"cancelled":1,"skipped":1})");
}

TEST_F(StationTest, ShutdownInterruptsActiveJobsAndTidiesTheDirectory) {
  add_entry("entry-1-1", EntryStatus::fetching);
  add_entry("entry-1-2", EntryStatus::ready);
  const auto queued = add_job("job-5-1", "entry-1-1", JobKind::fetch, JobState::queued);
  const auto finished = add_job("job-5-2", "entry-1-2", JobKind::fetch, JobState::done);
  const auto finished_before = job("job-5-2");
  // No job in the table has the id job-old, so this file can go only through a sweep of the
  // directory, not through the ending of a job.
  write_text(station_paths::part_file(dir_, "entry-1-2", "job-old"), "x");
  write_text(station_paths::staging_path(dir_) / "stage-1-1/.otl-stage-stage-1-1", "x");

  shutdown_transfer_station(*station_);
  EXPECT_TRUE(station_->lock_state()->shutting_down);
  EXPECT_TRUE(queued->load());
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(job("job-5-1").state, JobState::interrupted);
  EXPECT_EQ(job("job-5-1").error, kInterrupted);
  EXPECT_EQ(entry("entry-1-1").status, EntryStatus::error);
  EXPECT_EQ(entry("entry-1-1").error, kInterrupted);
  EXPECT_EQ(job("job-5-2"), finished_before);
  EXPECT_FALSE(fs::exists(station_paths::part_file(dir_, "entry-1-2", "job-old")));
  // is_empty throws for a path that does not exist, so this also requires the staging directory
  // itself to remain.
  EXPECT_TRUE(fs::is_empty(station_paths::staging_path(dir_)));
  EXPECT_EQ(index_entries(), station_->lock_state()->entries);
  EXPECT_EQ(take_event_types(), (std::vector<std::string>{"jobState", "entryUpdated"}));

  // A second run finds nothing to interrupt.
  shutdown_transfer_station(*station_);
  EXPECT_EQ(interrupt_transfer_jobs(*station_), 0u);
  EXPECT_TRUE(take_event_types().empty());
  EXPECT_EQ(index_entries(), station_->lock_state()->entries);
}

TEST_F(StationTest, BroadcastDropsOnlyRefusingSubscribers) {
  auto refusing = std::make_shared<RecordingSink>(false);
  auto later = std::make_shared<RecordingSink>();
  {
    // Held across both broadcasts, because a broadcast edits the subscriber list in place.
    auto state = station_->lock_state();
    state->subscribers.push_back(std::make_shared<Channel>(refusing, 2));
    state->subscribers.push_back(std::make_shared<Channel>(later, 3));
    broadcast_transfer_event(state->subscribers, event::EntryRemoved{"entry-1-1"});
    // The list was 1, 2, 3 and must now be 1, 3 in the same order. A fatal assertion is needed
    // because the next lines index into it.
    ASSERT_EQ(state->subscribers.size(), 2u);
    EXPECT_EQ(state->subscribers[0]->id(), 1u);
    EXPECT_EQ(state->subscribers[1]->id(), 3u);
    broadcast_transfer_event(state->subscribers, event::Cleared{1});
  }
  EXPECT_EQ(take_event_types(), (std::vector<std::string>{"entryRemoved", "cleared"}));
  EXPECT_EQ(later->messages.size(), 2u);
}

TEST(JobRunsOnConnection, MatchesActiveJobsByExactId) {
  TransferJob job;
  job.connection_id = "conn-1";
  // Columns are job state, the job's connection, the id asked for and the expected answer. conn-10
  // rules out prefix matching, CONN-1 rules out ignoring case, and the last row shows that a job
  // without a connection does not match an empty id.
  const std::tuple<JobState, std::optional<std::string>, std::string, bool> cases[] = {
      {JobState::queued, "conn-1", "conn-1", true},   {JobState::running, "conn-1", "conn-1", true},
      {JobState::done, "conn-1", "conn-1", false},    {JobState::running, "conn-1", "conn-10", false},
      {JobState::running, "conn-1", "CONN-1", false}, {JobState::running, std::nullopt, "", false},
  };
  for (const auto& [state, connection, asked, expected] : cases) {
    job.state = state;
    job.connection_id = connection;
    EXPECT_EQ(job_runs_on_connection(asked, job), expected) << asked;
  }
}

// Commands and jobs keep rewriting the index under the state lock while the exit handler writes
// its own copy: the file must stay whole.
TEST_F(StationTest, ShutdownIndexWriteNeverInterleavesWithOthers) {
  // The paths alone add 100 * 200 = 20000 bytes to the index, so each write takes long enough for
  // an overlap to show.
  for (int i = 0; i < 100; ++i) {
    auto& e = add_entry("entry-6-" + std::to_string(i), EntryStatus::error);
    e.source_path = std::string(200, 'p');
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0};
  std::thread writer([&] {
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      // Held over both the change and the write, so each file written here matches a state that
      // really existed.
      auto state = station_->lock_state();
      state->entries.front().updated_at = n;
      if (!write_transfer_index(state->active_dir, state->entries)) ++failed_writes;
    }
  });
  for (int round = 0; round < 20; ++round) shutdown_transfer_station(*station_);
  stop = true;
  // The thread must have ended before the file is compared with the state, or it could change one
  // between the two reads.
  writer.join();
  EXPECT_EQ(failed_writes.load(), 0);
  // updated_at differs on each pass of the writer, so an older copy written last would show up
  // here.
  EXPECT_EQ(index_entries(), station_->lock_state()->entries);
  EXPECT_FALSE(fs::exists(station_paths::index_path(dir_).string() + ".tmp"));
}

}  // namespace
}  // namespace otl::transfer
