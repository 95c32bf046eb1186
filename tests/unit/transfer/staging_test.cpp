/*
 * Follows uploads that arrive in base64 chunks: begin reserves the declared size and makes an
 * empty file, chunks append to it, and finish turns it into a ready entry with a cached copy, an
 * index record and an event. The staging table in the station's state holds the open uploads, and
 * their declared sizes count against the quota. The tests look at table, files and messages
 * together, since a refused step must leave all of them as they were. Abort, clearing and shutdown
 * are the other ways in which an upload meets its end or is held up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "otl/core/text.hpp"
#include "otl/transfer/add.hpp"
#include "otl/transfer/engine.hpp"
#include "otl/transfer/paths.hpp"
#include "otl/transfer/staging.hpp"
#include "support.hpp"

namespace otl::transfer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_text;

// The helpers wrap the three steps most tests repeat; station, directory and recording sink come
// from the fixture.
class StagingTest : public testing::StationFixture {
 protected:

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns an empty id.
  std::string begin(const std::string& name, std::uint64_t size) {
    auto begun = begin_staging_upload(*station_, name, size);
    EXPECT_TRUE(begun) << name << ": " << (begun ? "" : begun.error());
    return begun ? begun->staging_id : std::string();
  }
  // Takes raw bytes and encodes them, so a test can count the bytes it sends. Tests of the
  // encoding itself call write_staging_chunk directly.
  Result<std::uint64_t> chunk(const std::string& id, std::string_view bytes) {
    return write_staging_chunk(*station_, id, base64_encode(bytes));
  }
  // Each upload has a directory named by its id, with one file inside whose name repeats the id.
  // The tests look at parent_path() to see whether the whole directory is gone.
  fs::path staging_file(const std::string& id) {
    return station_paths::staging_path(dir_) / id / (std::string(kStageFilePrefix) + id);
  }
  std::size_t open_uploads() { return station_->lock_state()->staging.size(); }
  // Changes the limit in memory only; the settings file and the subscribers do not hear of it.
  void set_quota(std::uint64_t q) { station_->lock_state()->settings.quota_bytes = q; }

};

TEST_F(StagingTest, DeclaredSizeAndChunkLimits) {
  const std::uint64_t max = 536870912;
  // The limit itself is allowed, and one byte more is refused. The size is only declared here: no
  // data of that length is ever sent.
  auto at_limit = begin_staging_upload(*station_, "big.bin", max);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size, max);
  EXPECT_EQ(begin_staging_upload(*station_, "big.bin", max + 1).error(),
            "ETOOLARGE: size=536870913 maxBytes=536870912 (staged upload limit)");
  EXPECT_EQ(open_uploads(), 1u) << "a refused begin reserves nothing";

  // 1398104 characters decode to exactly 1 MiB with "==" padding, and to two bytes more
  // without; one character more is refused before decoding. Both messages name the decoded
  // limit.
  const std::string mib(1048576, 'x');
  const std::string full = base64_encode(mib);
  ASSERT_EQ(full.size(), 1398104u);
  // 1048578 bytes are exactly 349526 groups of three, and 1048576 bytes fill the same number of
  // groups with two bytes short. Both give 349526 * 4 = 1398104 characters, so the text length
  // alone cannot tell them apart.
  const std::string unpadded = base64_encode(std::string(1048578, 'y'));
  ASSERT_EQ(unpadded.size(), 1398104u);
  const auto& id = at_limit->staging_id;
  struct Case {
    std::string text;
    std::string failure;  // empty: accepted
  };
  // "QR==" has the right length and alphabet, but R leaves bits set that the padding says are
  // unused, so the decoder refuses it. The good chunk comes last, so it also shows that the
  // refused ones neither closed the upload nor used up its size.
  const Case cases[] = {
      {full + "A", "ETOOLARGE: base64 chunk exceeds 1048576 bytes"},
      {unpadded, "ETOOLARGE: decoded chunk exceeds 1048576 bytes"},
      {"QR==", "EINVAL: Invalid base64 chunk: "},
      {"not base64!", "EINVAL: Invalid base64 chunk: "},
      {full, ""},
  };
  for (const auto& c : cases) {
    auto r = write_staging_chunk(*station_, id, c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error();
      // The return value is the total received so far; it equals this one chunk because the
      // refused ones added nothing.
      EXPECT_EQ(*r, 1048576u);
    } else {
      ASSERT_FALSE(r) << c.failure;
      EXPECT_TRUE(r.error().starts_with(c.failure)) << r.error();
    }
  }
  EXPECT_EQ(fs::file_size(staging_file(id)), 1048576u) << "only the accepted chunk reached the file";
  EXPECT_EQ(chunk("stage-0-0", "a").error(), "ENOENT: Staging upload not found");
}

TEST_F(StagingTest, ChunksInOrderThenFinishMakesAReadyEntry) {
  const auto id = begin("notes.txt", 5);
  ASSERT_TRUE(fs::is_regular_file(staging_file(id)));
  EXPECT_EQ(fs::file_size(staging_file(id)), 0u);
  // The result is a running total: 3 after this chunk and 5 after the last.
  ASSERT_EQ(*chunk(id, "hel"), 3u);
  // 3 + 3 is more than the declared 5, so the chunk is refused whole, not cut to the two bytes
  // that would fit.
  EXPECT_EQ(chunk(id, "lo!").error(), "EINVAL: Staging upload received too many bytes");
  EXPECT_EQ(fs::file_size(staging_file(id)), 3u) << "a refused chunk writes nothing";
  EXPECT_EQ(finish_staging_upload(*station_, id).error(), "validation: Staging upload received 3 of 5 bytes");
  EXPECT_EQ(open_uploads(), 1u) << "an early finish leaves the upload open";
  ASSERT_EQ(*chunk(id, "lo"), 5u);
  // Clears earlier messages, so the count below belongs to the finish alone.
  sink_->messages.clear();

  auto entry = finish_staging_upload(*station_, id);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->status, EntryStatus::ready);
  EXPECT_EQ(entry->source_kind, SourceKind::local_staged);
  EXPECT_EQ(entry->size, 5u);
  EXPECT_EQ(entry->connection_id, std::nullopt);
  EXPECT_TRUE(entry->id.starts_with("entry-"));
  // The bytes are now under the new entry's id, not the staging id, in the order the chunks came.
  EXPECT_EQ(read_text(station_paths::cached_copy(dir_, entry->id, entry->cache_file)), "hello");
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_FALSE(fs::exists(staging_file(id).parent_path())) << "the upload's directory is gone";
  ASSERT_EQ(sink_->messages.size(), 1u);
  auto event = nlohmann::json::parse(sink_->messages[0]);
  EXPECT_EQ(event["type"], "entryUpdated");
  EXPECT_EQ(event["entry"]["id"], entry->id);
  auto index = parse_transfer_index(read_text(station_paths::index_path(dir_)));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 1u);
  // The entry on disk equals the one returned, so the index was written with the final state and a
  // restart would find the same record.
  EXPECT_EQ((*index)[0], *entry);

  // Finishing uses up the id: a second finish and an abort both find nothing.
  EXPECT_EQ(finish_staging_upload(*station_, id).error(), "ENOENT: Staging upload not found");
  EXPECT_FALSE(abort_staging_upload(*station_, id)) << "abort of a finished upload finds nothing";
}

TEST_F(StagingTest, EmptyFileAndUnsafeNames) {
  struct Case {
    std::string given, safe;
  };
  // The empty name and "../.." both become "file". They do not collide, because each copy lies in
  // its own entry's directory.
  for (const auto& c : {Case{"", "file"}, Case{"a/b:c.txt", "b_c.txt"}, Case{"dir\\x:y", "x_y"},
                        Case{"../..", "file"}, Case{"CON.txt", "_CON.txt"}}) {
    auto begun = begin_staging_upload(*station_, c.given, 0);
    ASSERT_TRUE(begun) << c.given;
    EXPECT_EQ(begun->name, c.safe) << c.given;
    // A declared size of zero is complete from the start, so finish works without a single chunk.
    auto entry = finish_staging_upload(*station_, begun->staging_id);
    ASSERT_TRUE(entry) << c.given << ": " << entry.error();
    EXPECT_EQ(entry->name, c.safe);
    // An upload has no path on this machine to record, so the cleaned name stands in for the
    // source path.
    EXPECT_EQ(entry->source_path, c.safe);
    EXPECT_EQ(entry->cache_file, c.safe);
    EXPECT_EQ(sanitize_cache_file_name(entry->name), entry->cache_file) << "a reopened station finds the copy";
    const auto cached = station_paths::cached_copy(dir_, entry->id, entry->cache_file);
    ASSERT_TRUE(fs::is_regular_file(cached)) << cached;
    EXPECT_EQ(fs::file_size(cached), 0u);
    EXPECT_EQ(cached.parent_path(), station_paths::entry_dir(dir_, entry->id)) << "nothing escapes the entry";
  }
  // The reopened station keeps them all ready.
  auto reopened = open_transfer_station(dir_);
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_EQ(reopened->size(), 5u);
  for (const auto& e : *reopened) EXPECT_EQ(e.status, EntryStatus::ready) << e.name;
}

// Open uploads reserve their declared sizes before any byte arrives: another begin, an
// addition and a fetch's commit test are refused; a finish counts only the others.
TEST_F(StagingTest, ReservationsFillTheQuota) {
  // A quota of 10 is filled exactly by 6 + 4, which is allowed; a single byte more is over.
  // Nothing has been written yet, so the messages show used=0 and staging=10.
  set_quota(10);
  const auto six = begin("six.bin", 6);
  const auto four = begin("four.bin", 4);
  EXPECT_EQ(begin_staging_upload(*station_, "one.bin", 1).error(),
            "EQUOTA: size=1 used=0 staging=10 quota=10 (transfer station quota exceeded)");

  const auto local = data_ / "local.txt";
  write_text(local, "x");
  // The call as a whole succeeds and reports the refusal for the path it concerns, with the code
  // and the message in separate fields.
  auto added = add_local_entries(station_, {local.string()}, true);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->added.empty());
  ASSERT_EQ(added->rejected.size(), 1u);
  EXPECT_EQ(added->rejected[0].code, "EQUOTA");
  EXPECT_EQ(added->rejected[0].message, "size=1 used=0 staging=10 quota=10 (transfer station quota exceeded)");
  EXPECT_EQ(check_transfer_quota(*station_, "entry-1", 1).error(),
            "EQUOTA: size=1 used=0 staging=10 quota=10 (transfer station quota exceeded)");

  // Finish leaves this upload's own reservation out of the sum: 6 new bytes and 4 still reserved
  // make 10. Counting it twice would give 16 and refuse an upload that had its space from the
  // start.
  ASSERT_TRUE(chunk(six, "abcdef"));
  auto entry = finish_staging_upload(*station_, six);
  ASSERT_TRUE(entry) << "its own reservation becomes the entry: " << entry.error();
  // A lowered quota refuses the finish, and the upload stays open to finish later.
  ASSERT_TRUE(chunk(four, "abcd"));
  set_quota(9);
  // 6 used and 4 more exceed 9. The message says staging=0 because the one open upload is the one
  // being finished.
  EXPECT_EQ(finish_staging_upload(*station_, four).error(),
            "EQUOTA: size=4 used=6 staging=0 quota=9 (transfer station quota exceeded)");
  EXPECT_EQ(open_uploads(), 1u);
  // With the quota back at 10 the same upload finishes without sending its bytes again.
  set_quota(10);
  EXPECT_TRUE(finish_staging_upload(*station_, four));
}

TEST_F(StagingTest, AbortAndTheStationsFlags) {
  const auto id = begin("a.bin", 3);
  ASSERT_TRUE(chunk(id, "ab"));

  // While the station is being cleared, begin, chunk and finish are refused and abort returns
  // false, so no call changes an upload that the clear is about to take.
  station_->lock_state()->clearing = true;
  EXPECT_EQ(begin_staging_upload(*station_, "b.bin", 1).error(), "EBUSY: Transfer station is being cleared");
  EXPECT_EQ(chunk(id, "c").error(), "EBUSY: Transfer station is being cleared");
  EXPECT_EQ(finish_staging_upload(*station_, id).error(), "EBUSY: Transfer station is being cleared");
  EXPECT_FALSE(abort_staging_upload(*station_, id)) << "a clear takes the uploads itself";
  EXPECT_EQ(open_uploads(), 1u);
  // Clearing is still set at this point, so the answer shows that shutting down is tested first.
  station_->lock_state()->shutting_down = true;
  EXPECT_EQ(begin_staging_upload(*station_, "b.bin", 1).error(), "EBUSY: Transfer station is shutting down");

  {
    // The block ends the guard before the abort, which needs the same state.
    auto state = station_->lock_state();
    state->clearing = false;
  }
  // Abort does not look at the shutting-down flag.
  EXPECT_TRUE(abort_staging_upload(*station_, id));
  EXPECT_FALSE(fs::exists(staging_file(id).parent_path()));
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_FALSE(abort_staging_upload(*station_, id));
  EXPECT_TRUE(sink_->messages.empty()) << "staging sends no events before a finish";
}

// A staging file that vanished (the area was reset under it) is not made again by a chunk.
TEST_F(StagingTest, ChunkNeverRecreatesTheStagingFile) {
  // The table still lists this upload after its file is removed. The directory stays too, so an
  // open that creates missing files would succeed and hide the loss.
  const auto id = begin("gone.bin", 4);
  fs::remove(staging_file(id));
  auto r = chunk(id, "ab");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ENOENT: open staging file failed for " + staging_file(id).string()))
      << r.error();
  EXPECT_FALSE(fs::exists(staging_file(id)));
  // The failed write adds nothing to the count, and the upload stays in the table; at() would
  // throw if it were gone.
  EXPECT_EQ(station_->lock_state()->staging.at(id).received, 0u);
}

}  // namespace
}  // namespace otl::transfer
