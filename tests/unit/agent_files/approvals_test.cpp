/*
 * Checks the files through which a request for approval and the answer to it are exchanged, one
 * directory for pending requests and one for decisions, matched by an id that is also the file
 * name. The tests climb from names to JSON text, then to bounded reads, and last to removal and
 * recovery, which rely on the earlier rules. Those that touch the disk use a temporary directory
 * of their own as the data directory.
 */
#include "otl/agent_files/approvals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "otl/test/support.hpp"
#include "support.hpp"

namespace otl::agent {
namespace {

namespace fs = std::filesystem;
using otl::test::support::TempDir;
using test::read_text;
using test::write_text;

// Fixed values make two records with the same id compare equal, which the recovery test relies on.
// The members left out here stay unset and are written as null.
PendingApproval exec_record(std::string id) {
  PendingApproval r;
  r.id = std::move(id);
  r.method = "ssh.exec";
  r.request_id = "otl-1";
  r.host_id = "conn-1";
  r.host = "prod";
  r.command = "uptime";
  r.created_at = 1700000000000;
  return r;
}

TEST(ApprovalNames, OnlyValidIdsNameApprovalFiles) {
  // 4 + 124 = 128 characters, the longest stem that is accepted.
  const std::string stem128 = "apr-" + std::string(124, 'a');
  // The stem is `apr-` and at least one letter, digit, `_` or `-`; prefix and suffix must match in
  // case. The rows ending in `.tmp` matter because a file still being written must not be taken
  // for a finished approval.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"apr-1-2.json", "apr-1-2"},
      {"apr-Ab_9-x.json", "apr-Ab_9-x"},
      {stem128 + ".json", stem128},
      {stem128 + "a.json", std::nullopt},  // a 129-byte stem
      {"apr-.json", std::nullopt},
      {"APR-1-2.json", std::nullopt},
      {"apr-1-2.json.tmp", std::nullopt},
      {".apr-1-2.json.10-20-0.tmp", std::nullopt},
      {"apr-1.2.json", std::nullopt},
      {"apr-1-2.JSON", std::nullopt},
      {"apr-1-2", std::nullopt},
      {"apr-\xff.json", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(approval_id_from_file_name(name), id) << name;
  EXPECT_TRUE(is_valid_approval_id("apr-1"));
  // An id becomes part of a path, so dots and slashes are refused; otherwise an id could point
  // outside its directory.
  EXPECT_FALSE(is_valid_approval_id("apr-../x"));
  // Ids are not trimmed, since the trimmed text would name another file than the one given.
  EXPECT_FALSE(is_valid_approval_id(" apr-1-2"));

  const std::string a = next_approval_id();
  const std::string b = next_approval_id();
  EXPECT_TRUE(is_valid_approval_id(a)) << a;
  EXPECT_TRUE(a.starts_with("apr-")) << a;
  // The part after the last dash is a counter that goes up by one with each call, so two ids made
  // in a row differ even within one clock tick.
  EXPECT_EQ(std::stoull(b.substr(b.rfind('-') + 1)), std::stoull(a.substr(a.rfind('-') + 1)) + 1);

  EXPECT_EQ(pending_approval_path("/d", "apr-1-2"), fs::path("/d/agent/approvals/pending/apr-1-2.json"));
  EXPECT_EQ(approval_decision_path("/d", "apr-1-2"), fs::path("/d/agent/approvals/decisions/apr-1-2.json"));
}

TEST(ApprovalFiles, WrittenCompactInKeyOrder) {
  PendingApproval r = exec_record("apr-1-2");
  // Unset members are written as null instead of being left out, so a record shows the same keys
  // in the same order whatever its method.
  EXPECT_EQ(*encode_pending_approval(r),
            R"({"id":"apr-1-2","method":"ssh.exec","requestId":"otl-1","hostId":"conn-1","host":"prod","command":"uptime","cwd":null,"dest":null,"ttlSec":null,"display":null,"createdAt":1700000000000})");
  PendingApproval forward{.id = "apr-1-3", .method = "net.open", .dest = "db:5432", .ttl_sec = 600, .created_at = 5};
  EXPECT_EQ(*encode_pending_approval(forward),
            R"({"id":"apr-1-3","method":"net.open","requestId":null,"hostId":null,"host":null,"command":null,"cwd":null,"dest":"db:5432","ttlSec":600,"display":null,"createdAt":5})");
  EXPECT_EQ(*encode_approval_decision({true, std::nullopt, "ui", 9}),
            R"({"allow":true,"reason":null,"decidedBy":"ui","decidedAt":9})");
  EXPECT_EQ(*encode_approval_decision({false, "not \"now\"", "ui", 10}),
            R"({"allow":false,"reason":"not \"now\"","decidedBy":"ui","decidedAt":10})");
  // What the encoder writes, the parser must read back unchanged, with null turning into an unset
  // member again.
  for (const auto& record : {r, forward}) EXPECT_EQ(*parse_pending_approval(*encode_pending_approval(record)), record);
}

TEST(ApprovalFiles, OneReaderForEachFile) {
  // Only id, method and createdAt are given. The other members may be missing, and an unknown one
  // such as `extra` is ignored, so a newer writer does not break this reader.
  auto minimal = parse_pending_approval(R"({"id":"apr-1-2","method":"task.run","createdAt":3,"extra":{}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (PendingApproval{.id = "apr-1-2", .method = "task.run", .created_at = 3}));
  EXPECT_FALSE(minimal->host);  // listed as null, taken as "" by the serving process
  // For an optional member null means the same as absent. For a required one it does not: the
  // table below refuses a null createdAt.
  auto nulls = parse_pending_approval(R"({"id":"apr-1-2","method":"m","requestId":null,"host":null,"createdAt":3})");
  ASSERT_TRUE(nulls) << nulls.error();

  // Positions count from 1. A missing field is reported at the closing brace, column 29 in the
  // first row, and a value of the wrong type at its first character, such as the null at column
  // 42.
  const std::pair<std::string, std::string> bad_pending[] = {
      {R"({"id":"apr-1-2","method":"m"})", "missing field `createdAt` at line 1 column 29"},
      {R"({"method":"m","createdAt":1})", "missing field `id` at line 1 column 28"},
      {R"({"id":"apr-1-2","id":"apr-1-2","method":"m","createdAt":1})", "duplicate field `id` at line 1 column 22"},
      {R"({"id":"apr-1-2","method":"m","createdAt":null})", "invalid type: null, expected u64 at line 1 column 42"},
      {R"({"id":"apr-1-2","method":"m","ttlSec":-1,"createdAt":1})",
       "invalid value: negative integer, expected u64 at line 1 column 39"},
      {R"({"id":"apr-1-2","method":"m","createdAt":1}x)", "trailing characters at line 1 column 43"},
      {R"(["apr-1-2","m"])", "invalid type: sequence, expected struct PendingApproval at line 1 column 1"},
  };
  for (const auto& [text, error] : bad_pending) {
    auto r = parse_pending_approval(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }

  // Only `allow` is required. A missing decidedAt reads as 0, but an explicit null for it is an
  // error, as a row below shows.
  EXPECT_EQ(*parse_approval_decision(R"({"allow":true})"), (Decision{true, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(*parse_approval_decision(R"({"allow":false,"reason":null,"decidedBy":"ui","decidedAt":4,"x":1})"),
            (Decision{false, std::nullopt, "ui", 4}));
  // A decision must be unambiguous: a repeated `allow` or a second object after the first is
  // refused instead of letting one of the two answers win. The text "yes" is not taken for true
  // either.
  const std::pair<std::string, std::string> bad_decisions[] = {
      {R"({"reason":"r"})", "missing field `allow` at line 1 column 14"},
      {R"({"allow":"yes"})", "invalid type: string, expected a boolean at line 1 column 10"},
      {R"({"allow":true,"decidedAt":null})", "invalid type: null, expected u64 at line 1 column 27"},
      {R"({"allow":true,"allow":false})", "duplicate field `allow` at line 1 column 23"},
      {R"({"allow":true} {"allow":false})", "trailing characters at line 1 column 15"},
      {"{\"allow\":", "EOF while parsing a value at line 1 column 9"},
  };
  for (const auto& [text, error] : bad_decisions) {
    auto r = parse_approval_decision(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }

  // Parsing alone does not make a request usable. Its id must also equal the one asked for,
  // normally taken from the file name, and its method must not be blank.
  EXPECT_TRUE(pending_approval_accepted(exec_record("apr-1-2"), "apr-1-2"));
  EXPECT_FALSE(pending_approval_accepted(exec_record("apr-9-9"), "apr-1-2"));
  auto blank = exec_record("apr-1-2");
  blank.method = " \t";
  EXPECT_FALSE(pending_approval_accepted(blank, "apr-1-2"));
}

TEST(ReadBoundedFile, ReadsUpToTheLimitAndNeverWaitsOnAFifo) {
  TempDir tmp;
  // The two files sit on either side of the limit: 65536 bytes are read in full, and one byte more
  // is an error, not a shortened text.
  write_text(tmp / "exact", std::string(65536, 'x'));
  write_text(tmp / "over", std::string(65537, 'x'));
  auto exact = read_bounded_file(tmp / "exact", kPendingApprovalMaxBytes);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 65536u);
  auto over = read_bounded_file(tmp / "over", kPendingApprovalMaxBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kApprovalFileTooLarge);

  // Links are followed, as for any reader of the path.
  fs::create_symlink(tmp / "exact", tmp / "link");
  EXPECT_TRUE(read_bounded_file(tmp / "link", kPendingApprovalMaxBytes));
  auto missing = read_bounded_file(tmp / "missing", 10);
  EXPECT_FALSE(missing);

  // A FIFO with no writer would block a plain open for reading forever.
  const fs::path decisions = approval_decision_path(tmp.path(), "apr-1-2").parent_path();
  // The FIFO has the name of a real decision file, the place where a reader would run into it. If
  // the open waited for a writer, this test would hang instead of failing.
  fs::create_directories(decisions);
  ASSERT_EQ(::mkfifo((decisions / "apr-1-2.json").c_str(), 0600), 0);
  auto fifo = read_bounded_file(approval_decision_path(tmp.path(), "apr-1-2"), kApprovalDecisionMaxBytes);
  ASSERT_FALSE(fifo);
  // The FIFO gives the same error value as an oversized file, so a caller cannot tell the two
  // apart by it.
  EXPECT_EQ(fifo.error(), kApprovalFileTooLarge);
  // The limit is 1 MiB, far above the size of a fresh directory, so the refusal is due to the kind
  // of file and not to its length.
  auto dir = read_bounded_file(tmp.path(), 1 << 20);
  ASSERT_FALSE(dir);
}

TEST(RemoveApprovalFiles, RemovesBothFilesOfAValidIdOnly) {
  TempDir tmp;
  fs::create_directories(pending_approvals_dir(tmp.path()));
  fs::create_directories(approval_decisions_dir(tmp.path()));
  // An empty object is neither a valid request nor a valid decision, so this also shows that
  // removal goes by name and does not look at the content.
  write_text(pending_approval_path(tmp.path(), "apr-1-2"), "{}");
  write_text(approval_decision_path(tmp.path(), "apr-1-2"), "{}");
  write_text(approvals_dir(tmp.path()) / "x.json", "{}");
  remove_approval_files(tmp.path(), "apr-../x");  // would name approvals/x.json
  EXPECT_TRUE(fs::exists(approvals_dir(tmp.path()) / "x.json"));
  remove_approval_files(tmp.path(), "apr-1-2");
  EXPECT_FALSE(fs::exists(pending_approval_path(tmp.path(), "apr-1-2")));
  EXPECT_FALSE(fs::exists(approval_decision_path(tmp.path(), "apr-1-2")));
  remove_approval_files(tmp.path(), "apr-1-2");  // nothing left: no failure
}

// One case per kind of leftover: requests with and without a decision, files that cannot be read,
// decisions on their own, and entries recovery must leave alone. Readable content is reported
// before its file goes; unreadable files go as well.
TEST(RecoverApprovalQueue, ClearsWhatAnEarlierProcessLeftAndCountsIt) {
  TempDir tmp;
  const fs::path data = tmp.path();
  EXPECT_TRUE(recover_approval_queue(data).entries.empty());  // no directories at all

  const fs::path pending = pending_approvals_dir(data);
  // The id here serves only to get at the parent directory; no file is named x.
  const fs::path decisions = approval_decision_path(data, "x").parent_path();
  fs::create_directories(pending);
  fs::create_directories(decisions);
  // Uses the id as file name, so a record written this way passes the id check. The mismatched
  // record below is written directly for that reason.
  auto put_pending = [&](const PendingApproval& r) { write_text(pending / (r.id + ".json"), *encode_pending_approval(r)); };
  auto put_decision = [&](const std::string& id, const std::string& text) { write_text(decisions / (id + ".json"), text); };

  put_pending(exec_record("apr-1-1"));                             // abandoned, no decision
  put_pending(exec_record("apr-1-3"));                             // abandoned, decided
  put_decision("apr-1-3", R"({"allow":false,"reason":"no","decidedBy":"ui","decidedAt":7})");
  auto mismatch = exec_record("apr-9-9");
  write_text(pending / "apr-1-2.json", *encode_pending_approval(mismatch));  // id differs from its name
  write_text(pending / "apr-1-4.json", "{not json");                          // unreadable
  // The request is lost but the decision is not, so an entry with a decision and no record is
  // still expected for this id.
  put_decision("apr-1-4", R"({"allow":true})");                              // its decision is readable
  put_decision("apr-2-1", R"({"allow":true,"decidedBy":"ui","decidedAt":8})");  // decision without a request
  put_decision("apr-2-2", "[1]");                                             // unreadable decision alone
  // The target of the link is removed by the recovery, yet the link itself has to stay, now
  // leading nowhere.
  fs::create_symlink(pending / "apr-1-1.json", pending / "apr-3-1.json");    // links are ignored
  write_text(pending / "APR-1-5.json", "{}");                                 // not approval names
  write_text(pending / ".apr-1-6.json.10-20-0.tmp", "{}");
  write_text(decisions / "apr-1-7.json.tmp", "{}");
  fs::create_directories(pending / "apr-1-8.json");                           // not a regular file

  auto report = recover_approval_queue(data);
  // Counts pending files alone; the broken decision of apr-2-2 is not included.
  EXPECT_EQ(report.unreadable, 2u);          // apr-1-2 and apr-1-4
  // Counts decision files that were found, with or without a request and readable or not.
  EXPECT_EQ(report.leftover_decisions, 4u);  // apr-1-3, apr-1-4, apr-2-1, apr-2-2
  // Skipped entries such as the directory apr-1-8.json do not count as failed removals.
  EXPECT_EQ(report.unremovable, 0u);
  // The order is part of the comparison: entries come sorted by id, although a directory listing
  // promises no order. apr-1-2 and apr-2-2 are missing because nothing readable was left of them.
  std::vector<AbandonedApproval> expected = {
      {"apr-1-1", exec_record("apr-1-1"), std::nullopt},
      {"apr-1-3", exec_record("apr-1-3"), Decision{false, "no", "ui", 7}},
      {"apr-1-4", std::nullopt, Decision{true, std::nullopt, std::nullopt, 0}},
      {"apr-2-1", std::nullopt, Decision{true, std::nullopt, "ui", 8}},
  };
  EXPECT_EQ(report.entries, expected);

  std::vector<std::string> left;
  for (const auto& dir : {pending, decisions}) {
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  }
  // Listing order is unspecified, so the names are sorted by byte value before comparing: dot,
  // then capitals, then small letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".apr-1-6.json.10-20-0.tmp", "APR-1-5.json", "apr-1-7.json.tmp",
                                            "apr-1-8.json", "apr-3-1.json"}));
}

}  // namespace
}  // namespace otl::agent
