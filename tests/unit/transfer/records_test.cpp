/*
 * Pins the JSON text of transfer entries, jobs, snapshots and events, and what the strict entry
 * reader takes or refuses. Records go out through to_ordered_json and are compared as whole
 * strings, so a change in key order, key name or null handling shows up. Entries also come back
 * through json::read_document, and events pass through send_transfer_event into a recording sink.
 * The last test covers the counter behind new ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "otl/core/clock.hpp"
#include "otl/transfer/records.hpp"
#include "support.hpp"

namespace otl::transfer {
namespace {

// The base record for most entry tests. It leaves the connection id, the error and the deliveries
// unset, so they are written as null, null and an empty array. The expected strings below repeat
// its values, so a change here has to be made there too.
TransferEntry sample_entry() {
  TransferEntry e;
  e.id = "entry-5-7";
  e.name = "a.txt";
  e.size = 3;
  e.source_kind = SourceKind::local_native;
  e.source_path = "/home/me/a.txt";
  e.status = EntryStatus::ready;
  e.cache_file = "a.txt";
  e.created_at = 10;
  e.updated_at = 11;
  return e;
}

// Dumps without indentation, so the result can be compared byte for byte with one line of text.
std::string compact(const OrderedJson& j) { return j.dump(); }

TEST(TransferRecords, EntryIsWrittenInDeclaredOrderWithNulls) {
  EXPECT_EQ(compact(to_ordered_json(sample_entry())),
            R"({"id":"entry-5-7","name":"a.txt","size":3,"sourceKind":"localNative","sourcePath":"/home/me/a.txt",)"
            R"("connectionId":null,"status":"ready","error":null,"cacheFile":"a.txt","createdAt":10,"updatedAt":11,)"
            R"("deliveries":[]})");

  // The second form fills the fields that were null or empty before, showing that they keep their
  // places in the order.
  auto e = sample_entry();
  e.source_kind = SourceKind::remote;
  e.connection_id = "conn-1-1";
  e.status = EntryStatus::error;
  e.error = make_transfer_error("sftp", "gone");
  // The delivery is built from five values, yet its JSON has a sixth key, status, written as
  // "delivered". The reader requires that key as well.
  e.deliveries.push_back(Delivery{"conn-2-2", "/srv", "/srv/a.txt", "a.txt", 12});
  EXPECT_EQ(compact(to_ordered_json(e)),
            R"({"id":"entry-5-7","name":"a.txt","size":3,"sourceKind":"remote","sourcePath":"/home/me/a.txt",)"
            R"("connectionId":"conn-1-1","status":"error","error":{"code":"sftp","message":"gone"},"cacheFile":"a.txt",)"
            R"("createdAt":10,"updatedAt":11,"deliveries":[{"connectionId":"conn-2-2","targetDir":"/srv",)"
            R"("targetPath":"/srv/a.txt","name":"a.txt","completedAt":12,"status":"delivered"}]})");
}

TEST(TransferRecords, EntryReaderSkipsUnknownKeysAndTakesAbsentOptionals) {
  // Keys in another order, connectionId absent, error null, one unknown key.
  const std::string text =
      R"({"deliveries":[{"status":"delivered","name":"a.txt","targetPath":"/srv/a.txt","targetDir":"/srv",)"
      R"("connectionId":"c","completedAt":12}],"extra":{"x":[1]},"updatedAt":11,"createdAt":10,"cacheFile":"a.txt",)"
      R"("error":null,"status":"ready","sourcePath":"/home/me/a.txt","sourceKind":"localNative","size":3,)"
      R"("name":"a.txt","id":"entry-5-7"})";
  // The reader matches keys by name, so order doesn't matter. An absent connectionId and a null
  // error both come out as unset optionals, which the comparison with the sample proves.
  auto read = json::read_document<TransferEntry>(text);
  ASSERT_TRUE(read) << read.error();
  auto expected = sample_entry();
  expected.deliveries.push_back(Delivery{"c", "/srv", "/srv/a.txt", "a.txt", 12});
  EXPECT_EQ(*read, expected);
  // The unknown key is dropped on reading, so writing the entry again does not bring it back.
  EXPECT_EQ(to_ordered_json(*read).dump().find("extra"), std::string::npos);
}

TEST(TransferRecords, EntryReaderRefusesWhatTheIndexMustNotHold) {
  // A complete delivery object, cut short below to make one with a wrong status and one with none.
  const std::string good_delivery =
      R"({"connectionId":"c","targetDir":"/d","targetPath":"/d/a","name":"a","completedAt":1,"status":"delivered"})";
  // Makes a broken text from a valid one by replacing the first match, so each case differs from a
  // readable entry in one place. The searched text must be present: otherwise find gives npos and
  // replace throws std::out_of_range.
  auto entry = [&](const std::string& replace_from, const std::string& replace_to) {
    std::string text = to_ordered_json(sample_entry()).dump();
    text.replace(text.find(replace_from), replace_from.size(), replace_to);
    return text;
  };
  // Variants are matched by exact case, sizes must be whole and not negative, and a repeated key
  // is an error instead of the last one winning. Records given as arrays are refused too, even
  // when the values stand in the declared order.
  const std::pair<std::string, std::string> cases[] = {
      {entry(R"("status":"ready")", R"("status":"Ready")"), "unknown variant `Ready`"},
      {entry(R"("size":3)", R"("size":-3)"), "negative integer"},
      {entry(R"("size":3)", R"("size":3.5)"), "invalid type"},
      {entry(R"("name":"a.txt",)", ""), "missing field `name`"},
      {entry(R"("name":"a.txt")", R"("name":"a.txt","name":"b")"), "duplicate field `name`"},
      {entry(R"("sourceKind":"localNative")", R"("sourceKind":"local")"), "unknown variant `local`"},
      {entry(R"("error":null)", R"("error":{"code":"x"})"), "missing field `message`"},
      {entry(R"("error":null)", R"("error":["x","y"])"), "invalid type: sequence"},
      {entry(R"("deliveries":[])", R"("deliveries":{})"), "invalid type: map"},
      {entry(R"("deliveries":[])", "\"deliveries\":[" + good_delivery.substr(0, good_delivery.find("\"delivered\"")) + "\"sent\"}]"),
       "unknown variant `sent`"},
      {entry(R"("deliveries":[])", "\"deliveries\":[" + good_delivery.substr(0, good_delivery.find(",\"status")) + "}]"),
       "missing field `status`"},
      {R"(["entry-5-7","a.txt",3,"localNative","/p",null,"ready",null,"a.txt",10,11,[]])", "invalid type: sequence"},
  };
  for (const auto& [text, message] : cases) {
    auto read = json::read_document<TransferEntry>(text);
    ASSERT_FALSE(read) << text;
    // Looks for the message anywhere in the error, which leaves room for other text around it,
    // such as a position.
    EXPECT_NE(read.error().find(message), std::string::npos) << read.error();
  }
  // An empty id passes the reader; opening a station drops it.
  EXPECT_TRUE(json::read_document<TransferEntry>(entry(R"("id":"entry-5-7")", R"("id":"")")));
}

TEST(TransferRecords, JobAndSnapshotForms) {
  // Fields are set by position, so this line depends on the declared order: 5 and 9 become bytes
  // and total, 20 and 21 the two times.
  TransferJob job{"job-1-2", "entry-1-1", JobKind::send, "conn-1", JobState::interrupted, 5, 9,
                  make_transfer_error("interrupted", "stop"), "batch-1-3", 20, 21};
  const std::string job_text =
      R"({"id":"job-1-2","entryId":"entry-1-1","kind":"send","connectionId":"conn-1","state":"interrupted",)"
      R"("bytes":5,"total":9,"error":{"code":"interrupted","message":"stop"},"batchId":"batch-1-3",)"
      R"("createdAt":20,"updatedAt":21})";
  EXPECT_EQ(compact(to_ordered_json(job)), job_text);

  // The initializer gives no version, yet the text begins with version 1. The job's text is
  // reused, so a job inside a snapshot must have the same form as one alone.
  TransferSnapshot snapshot{{"/data/transfer-station", 42}, "/data/transfer-station-safe", true, false, "why", {}, {job}};
  EXPECT_EQ(compact(to_ordered_json(snapshot)),
            R"({"version":1,"settings":{"stationDir":"/data/transfer-station","quotaBytes":42},)"
            R"("activeDir":"/data/transfer-station-safe","fallback":true,"degraded":false,"initError":"why",)"
            R"("entries":[],"jobs":[)" + job_text + "]}");

  // The rejected path keeps its surrounding blanks: it is reported as it was given, not trimmed.
  AddEntriesResult added{{}, {RejectedPath{" /x ", "EINVAL", "bad"}}};
  EXPECT_EQ(compact(to_ordered_json(added)), R"({"added":[],"rejected":[{"path":" /x ","code":"EINVAL","message":"bad"}]})");
}

TEST(TransferRecords, EventsCarryTheirTypeFirst) {
  TransferJob job;
  job.id = "job-1-1";
  // The job is mostly default values, and its text comes from the same writer used inside the
  // events. The table therefore tests the wrapping: the type key first, then the payload under its
  // own key.
  const std::string job_text = compact(to_ordered_json(job));
  const std::pair<TransferEvent, std::string> cases[] = {
      {event::EntryUpdated{sample_entry()}, R"({"type":"entryUpdated","entry":)" + compact(to_ordered_json(sample_entry())) + "}"},
      {event::EntryRemoved{"entry-1-1"}, R"({"type":"entryRemoved","entryId":"entry-1-1"})"},
      {event::JobProgress{job}, R"({"type":"jobProgress","job":)" + job_text + "}"},
      {event::JobStateChanged{job}, R"({"type":"jobState","job":)" + job_text + "}"},
      {event::BatchDone{"batch-1-1", 1, 2, 3, 4},
       R"({"type":"batchDone","batchId":"batch-1-1","succeeded":1,"failed":2,"cancelled":3,"skipped":4})"},
      {event::SettingsChanged{{"/s", 7}}, R"({"type":"settingsChanged","settings":{"stationDir":"/s","quotaBytes":7}})"},
      {event::Cleared{3}, R"({"type":"cleared","entries":3})"},
  };
  for (const auto& [ev, text] : cases) EXPECT_EQ(compact(to_ordered_json(ev)), text);
}

using testing::RecordingSink;

TEST(TransferRecords, SendTransferEventHandsCompactJsonToTheChannel) {
  // The sink's argument decides whether it accepts messages: true records them, false makes the
  // send fail.
  auto sink = std::make_shared<RecordingSink>(true);
  Channel channel(sink, 1);
  EXPECT_TRUE(send_transfer_event(event::Cleared{2}, channel));
  EXPECT_EQ(sink->messages, std::vector<std::string>{R"({"type":"cleared","entries":2})"});

  // A name that is not UTF-8 cannot be serialized: nothing is sent.
  auto bad = sample_entry();
  // The failure comes back as false and not as an exception, and the message count stays at one,
  // so no partial text reached the channel.
  bad.name = "\xff";
  EXPECT_FALSE(send_transfer_event(event::EntryUpdated{bad}, channel));
  EXPECT_EQ(sink->messages.size(), 1u);

  // A channel that refuses the message gives the same false as a record that can't be written; the
  // result does not tell the two apart.
  Channel refused(std::make_shared<RecordingSink>(false), 2);
  EXPECT_FALSE(send_transfer_event(event::Cleared{2}, refused));
}

TEST(TransferRecords, IdsShareOneCounterAcrossPrefixes) {
  // Reads the counter after the last dash, so "job-1765843200000-4" gives 4 whatever the prefix.
  auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  // Taken before the first id, so it is a lower bound for the time inside the ids.
  const auto before = now_millis();
  const auto job = new_transfer_id("job");
  const auto entry = new_transfer_id("entry");
  const auto batch = new_transfer_id("batch");
  // The numbers are consecutive only while nothing else in the process makes an id between these
  // calls.
  EXPECT_EQ(number(entry), number(job) + 1);
  EXPECT_EQ(number(batch), number(entry) + 1);
  ASSERT_TRUE(entry.starts_with("entry-"));
  // The digits start after the six characters of "entry-" and end before the last dash. In
  // "entry-1765843200000-8" that dash is at index 19, so 19 - 6 = 13 characters are read.
  const auto ms = std::stoull(entry.substr(6, entry.rfind('-') - 6));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, now_millis());
}

}  // namespace
}  // namespace otl::transfer
