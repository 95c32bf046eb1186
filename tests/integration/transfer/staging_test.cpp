/*
 * Drives staged uploads through the station's commands, from begin through base64 chunks to finish
 * or abort, and checks the answers, the files on disk, and the entries and events that result. The
 * id returned by begin ties the later calls together, and finish is expected to succeed once the
 * bytes received reach the size declared at begin. Steps within a test share one station, so later
 * expectations depend on the bytes, reservations and quota left by earlier ones. The tests go from
 * a single upload and its refusals, through two overlapping uploads, to an open upload competing
 * for quota with other work.
 */
#include <algorithm>

#include "otl/core/text.hpp"
#include "station_fixture.hpp"

namespace otl::transfer::testing {
namespace {

// The four staging commands as the page's facade sends them: begin on the main thread, the
// rest on the blocking pool, every failure through the station's mapper.
TEST_F(StationTest, StagingCommandsThroughTheDispatcher) {
  // The name carries a directory and a colon on purpose: the answer must drop "dir/" and turn the
  // colon into an underscore, giving "re_port.txt".
  auto begun = ok("transfer_stage_local_begin", {{"name", "dir/re:port.txt"}, {"size", 5}});
  ASSERT_TRUE(begun.is_object()) << begun.dump();
  std::vector<std::string> keys;
  for (auto it = begun.begin(); it != begun.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // Comparing the whole sorted key list makes an extra field in the answer fail as well as a
  // missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "stagingId"}));
  EXPECT_EQ(begun["name"], "re_port.txt");
  EXPECT_EQ(begun["size"], 5);
  const std::string id = begun["stagingId"];
  EXPECT_TRUE(id.starts_with("stage-")) << id;

  EXPECT_EQ(ok("transfer_stage_local_chunk", {{"stagingId", id}, {"base64", base64_encode(std::string("abc"))}}),
            Json({{"received", 3}}));
  // Neither the early finish nor the malformed chunk may end the upload or change its count: 3
  // bytes are in, "de" brings them to 5, and the later finish must then yield exactly "abcde".
  auto early = fails("transfer_stage_local_finish", {{"stagingId", id}});
  EXPECT_EQ(early["code"], "validation");
  EXPECT_EQ(early["message"], "Staging upload received 3 of 5 bytes");
  auto bad = fails("transfer_stage_local_chunk", {{"stagingId", id}, {"base64", "a b="}});
  EXPECT_EQ(bad["code"], "EINVAL");
  ok("transfer_stage_local_chunk", {{"stagingId", id}, {"base64", base64_encode(std::string("de"))}});
  auto entry = ok("transfer_stage_local_finish", {{"stagingId", id}});
  EXPECT_EQ(entry["status"], "ready");
  EXPECT_EQ(entry["sourceKind"], "localStaged");
  EXPECT_EQ(entry["sourcePath"], "re_port.txt");
  EXPECT_EQ(read(object_dir(entry["id"]) / "re_port.txt"), "abcde");
  EXPECT_EQ(snapshot_entry(entry["id"]), entry);
  EXPECT_TRUE(events_->wait_for([&](const std::vector<Json>& events) {
    return std::any_of(events.begin(), events.end(), [&](const Json& e) {
      return e["type"] == "entryUpdated" && e["entry"] == entry;
    });
  }));

  // A finished upload is no longer open under its id, so abort answers removed=false instead of
  // failing.
  EXPECT_EQ(ok("transfer_stage_local_abort", {{"stagingId", id}}), Json({{"removed", false}}));
  // "YQ==" is valid base64, so this refusal comes from the unknown id and not from decoding.
  auto gone = fails("transfer_stage_local_chunk", {{"stagingId", id}, {"base64", "YQ=="}});
  EXPECT_EQ(gone["code"], "ENOENT");
  EXPECT_EQ(gone["message"], "Staging upload not found");
  // One byte over the largest accepted size; the quota test below begins an upload of exactly
  // 536870912.
  auto large = fails("transfer_stage_local_begin", {{"name", "x"}, {"size", 536870913}});
  EXPECT_EQ(large["code"], "ETOOLARGE");

  // No chunk is sent here: begin alone must create the staging directory, and abort must remove
  // it.
  auto open = ok("transfer_stage_local_begin", {{"name", "b.bin"}, {"size", 2}});
  const auto dir = active_dir() / ".otl-transfer" / "staging" / open["stagingId"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(ok("transfer_stage_local_abort", {{"stagingId", open["stagingId"]}}), Json({{"removed", true}}));
  EXPECT_FALSE(fs::exists(dir));
}

// Two staging uploads with every chunk fired without awaiting the one before, the two
// interleaved: each staged file holds its chunks in call order.
TEST_F(StationTest, StagingChunksInFlightLandInCallOrder) {
  constexpr int kChunks = 32;
  constexpr std::size_t kSize = 32 << 10;
  // Called twice per chunk, once for the expected content and once for the bytes sent, so equal
  // arguments must give equal bytes.
  auto piece = [](char upload, int i) { return support::numbered_piece(upload, i, kSize, 509); };
  const std::string a = ok("transfer_stage_local_begin", {{"name", "a.bin"}, {"size", kChunks * kSize}})["stagingId"];
  const std::string b = ok("transfer_stage_local_begin", {{"name", "b.bin"}, {"size", kChunks * kSize}})["stagingId"];
  std::string whole_a, whole_b;
  // Holds the calls in start order a0, b0, a1, b1 and so on, so index i belongs to chunk i / 2 of
  // its upload.
  std::vector<std::shared_ptr<support::Waiter>> pending;
  for (int i = 0; i < kChunks; ++i) {
    whole_a += piece('a', i);
    whole_b += piece('b', i);
    pending.push_back(driver_.start("transfer_stage_local_chunk", {{"stagingId", a}, {"base64", base64_encode(piece('a', i))}}));
    pending.push_back(driver_.start("transfer_stage_local_chunk", {{"stagingId", b}, {"base64", base64_encode(piece('b', i))}}));
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto answer = pending[i]->wait();
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    // The count is cumulative per upload: calls 4 and 5 are the third chunks of a and b, and both
    // expect 3 * 32768 = 98304. A chunk handled out of turn would report a different total.
    EXPECT_EQ(answer.value, Json({{"received", (i / 2 + 1) * kSize}})) << "call " << i;
  }
  auto entry_a = ok("transfer_stage_local_finish", {{"stagingId", a}});
  auto entry_b = ok("transfer_stage_local_finish", {{"stagingId", b}});
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two strings of
  // 1 MiB each.
  EXPECT_TRUE(read(object_dir(entry_a["id"]) / "a.bin") == whole_a) << "a.bin is not its chunks in call order";
  EXPECT_TRUE(read(object_dir(entry_b["id"]) / "b.bin") == whole_b) << "b.bin is not its chunks in call order";
}

// An open upload's reservation counts before any of its bytes arrive: a fetch that was under
// way when the upload began is refused at its commit, and so are a further begin and an add.
TEST_F(StationTest, StagingReservationsMeetAddsAndAFetchCommit) {
  // The fetch has to be admitted and frozen before the upload begins and the quota drops;
  // otherwise it could be refused when added, and its commit would never be tested.
  auto& held = hold(0, "held.bin");
  auto added = add_remote(0, {held.path});
  ASSERT_EQ(added["added"].size(), 1u) << added.dump();
  const std::string entry_id = added["added"][0]["id"];
  const auto job = job_of(entry_id);
  ASSERT_TRUE(wait_frozen(held));

  const std::uint64_t reserved = 536870912;
  auto upload = ok("transfer_stage_local_begin", {{"name", "big.bin"}, {"size", reserved}});
  ASSERT_TRUE(upload.contains("stagingId")) << upload.dump();
  // Room for the fetch's own bytes alone (at least one 64 KiB block), not beside the reservation.
  const std::uint64_t quota = reserved + 1000;
  ok("transfer_settings_set", {{"quotaBytes", quota}});

  // The tail shared by both quota messages; only the size and used figures before it differ.
  const std::string over = " staging=" + std::to_string(reserved) + " quota=" + std::to_string(quota) +
                           " (transfer station quota exceeded)";
  // One byte beside the reservation makes 536870913, still under the quota of 536871912, so this
  // refusal also depends on the used figure.
  auto refused = fails("transfer_stage_local_begin", {{"name", "one.bin"}, {"size", 1}});
  EXPECT_EQ(refused["code"], "EQUOTA");
  EXPECT_EQ(refused["message"], "size=1 used=1073741824" + over);
  const auto local = local_.path() / "small.txt";
  std::ofstream(local) << "x";
  // The command itself succeeds; a quota refusal is reported per path in the rejected list.
  auto add = ok("transfer_add_local_native", {{"paths", {local.string()}}});
  ASSERT_EQ(add["rejected"].size(), 1u) << add.dump();
  EXPECT_EQ(add["rejected"][0]["code"], "EQUOTA");

  // Released only after the reservation and the lower quota are in place, so the commit meets
  // both.
  release(held);
  ASSERT_TRUE(wait_final(job));
  auto s = story_of(events_->events(), job);
  EXPECT_EQ(s.states.back(), "failed");
  EXPECT_EQ(s.last["error"]["code"], "EQUOTA");
  const std::string message = s.last["error"]["message"];
  // The size is left open, while used=0 is required here, unlike the 1073741824 reported to the
  // refused begin.
  EXPECT_TRUE(message.starts_with("size=") && message.ends_with(" used=0" + over)) << message;
  EXPECT_TRUE(files_of(entry_id).empty()) << "no part file and no cached copy";

  // Once the reservation is gone the same fetch fits.
  EXPECT_EQ(ok("transfer_stage_local_abort", {{"stagingId", upload["stagingId"]}}), Json({{"removed", true}}));
  // The quota goes up to 10 GiB as well, and the path added next is the local small.txt that was
  // rejected above.
  ok("transfer_settings_set", {{"quotaBytes", 10737418240ull}});
  auto retried = ok("transfer_add_local_native", {{"paths", {local.string()}}});
  EXPECT_EQ(retried["added"].size(), 1u) << retried.dump();
}

}  // namespace
}  // namespace otl::transfer::testing
