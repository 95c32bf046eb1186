// Listing, stat, realpath and the bounded read against a real sshd.
#include <fcntl.h>

#include "remote_files_fixture.hpp"

namespace otl::files::testing {
namespace {

// Keeps the order of the answer, so comparing the whole vector checks sorting and completeness
// together.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>());
  return out;
}

TEST_F(RemoteFilesTest, ListsInOrderWithLinksAmongTheFiles) {
  dir("d/a");
  dir("d/A");
  put("d/Zeta", "z");
  put("d/b.txt", "bytes");
  put("d/alpha", "");
  put("d/\xC3\x84pfel", "");  // full lower-casing puts it after "b.txt", not before "a"
  link(at("d/a"), "d/to-dir");
  link(at("d/nowhere"), "d/dangling");
  put("d/bad-\xff", "");  // not UTF-8: shown replaced, the listing still answers

  auto list = ok("sftp_list", {{"path", at("d")}});
  // Names compare by their lower-case form: "A" and "a" tie there and the capital comes first,
  // "b.txt" precedes "bad-" because '.' sorts before 'a', and "Zeta" counts as "zeta". The byte
  // 0xff comes back as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(names(list), (std::vector<std::string>{"A", "a", "alpha", "b.txt", "bad-\xEF\xBF\xBD", "dangling",
                                                   "to-dir", "Zeta", "\xC3\x84pfel"}));
  // A directory's length depends on the file system, so it is copied from the answer. Comparing
  // the whole object also catches missing or additional keys.
  EXPECT_EQ(list[0], (Json{{"name", "A"}, {"path", at("d") + "/A"}, {"isDir", true}, {"isSymlink", false},
                           {"len", list[0]["len"]}}));
  for (const auto& e : list) {
    // An entry describes the link itself, so even the link to a directory is not reported as one,
    // unlike in the stat further down.
    if (e["name"] == "to-dir" || e["name"] == "dangling") {
      EXPECT_TRUE(e["isSymlink"].get<bool>());
      EXPECT_FALSE(e["isDir"].get<bool>());
    }
    if (e["name"] == "b.txt") EXPECT_EQ(e["len"], 5);
  }
  auto slashed = ok("sftp_list", {{"path", at("d") + "/"}});
  // Index 3 is "b.txt" in the order checked above.
  EXPECT_EQ(slashed[3]["path"], at("d") + "/b.txt") << "a trailing slash is not doubled";

  // A stat follows the link; the listing of a file names the path it resolved.
  EXPECT_TRUE(ok("sftp_stat", {{"path", at("d/to-dir")}})["isDir"].get<bool>());
  auto stat = ok("sftp_stat", {{"path", at("d/b.txt")}});
  EXPECT_EQ(stat["path"], nullptr);
  EXPECT_EQ(stat["size"], 5);
  EXPECT_EQ(stat["mode"], 0100644);
  // SFTP attributes carry whole seconds here, so the time in milliseconds must be a multiple of
  // 1000.
  EXPECT_EQ(stat["mtime"].get<std::uint64_t>() % 1000, 0u);
  EXPECT_EQ(fails("sftp_stat", {{"path", at("d/missing")}}),
            error("ENOENT", at("d/missing") + ": no such file or directory (stat)"));
  auto listed_file = fails("sftp_list", {{"path", at("d/b.txt")}});
  EXPECT_NE(listed_file["message"].get<std::string>().find(at("d/b.txt")), std::string::npos) << listed_file;
}

TEST_F(RemoteFilesTest, RealpathAndTheHomeShorthand) {
  const std::string home = support::test_user_home().string();
  EXPECT_EQ(ok("sftp_realpath", {{"path", "."}}), home);
  // The shorthand is expanded as text: "~" keeps a slash at its end, and "x/.." below stays as
  // written although neither x nor y has to exist.
  EXPECT_EQ(ok("sftp_realpath", {{"path", "~"}}), home + "/");
  EXPECT_EQ(ok("sftp_realpath", {{"path", "~/x/../y"}}), home + "/x/../y");
  // The command receives the characters ~\/\a, and the mixed run of slashes and backslashes after
  // the tilde becomes a single slash.
  EXPECT_EQ(ok("sftp_realpath", {{"path", "~\\/\\a"}}), home + "/a");
  dir("real");
  link(at("real"), "via");
  // An ordinary path is resolved on the host, unlike the shorthand: the link is followed and the
  // "/./" disappears.
  EXPECT_EQ(ok("sftp_realpath", {{"path", at("via") + "/./"}}), at("real"));
  EXPECT_EQ(fails("sftp_realpath", {{"path", at("none/deeper")}}),
            error("ENOENT", at("none/deeper") + ": no such file or directory"));

  // A listing under the home: every path begins with the home's directory.
  const std::string sub = "otl-files-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  // The process id and the fixture's address in the name keep simultaneous runs apart, since the
  // home is shared, unlike the temporary work directory.
  const fs::path under_home = fs::path(home) / sub;
  fs::create_directories(under_home / "inner");
  give(under_home);
  auto list = ok("sftp_list", {{"path", "~/" + sub}});
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // directory in the test user's home.
  fs::remove_all(under_home);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], home + "/" + sub + "/inner");
}

TEST_F(RemoteFilesTest, ReadLimits) {
  const std::uint64_t limit = 8ull << 20;
  std::string big(10ull << 20, '\0');
  // Neighbouring bytes differ, starting 0, 30, 61 (7919 >> 8 is 30, 15838 >> 8 is 61), so content
  // shifted by a byte fails the comparison even when its length is right.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 8);
  put("exact", big.substr(0, limit));
  put("over", big.substr(0, limit + 1));
  put("ten", big);
  put("hello", "hello");
  {
    // 21 MiB of nothing, made sparse: the largest limit is 20 MiB.
    std::ofstream(at("huge"));
    fs::resize_file(at("huge"), 21ull << 20);
    give(at("huge"));
  }
  const Json too_large_10 = {{"maxBytes", limit}, {"size", 10ull << 20}};
  // A row with details is expected to fail, and its bytes, truncated and total are then not looked
  // at. The other rows must read.
  struct Case {
    std::string file;
    Json max_bytes;  // null: absent
    bool truncate;
    std::uint64_t bytes;  // when it reads
    bool truncated;
    std::uint64_t total;
    Json details;  // when it fails with ETOOLARGE
  };
  // Without maxBytes the limit is 8 MiB, and a file of exactly that size is neither refused nor
  // marked truncated. Given values are clamped: 0 becomes 1, so "hello" yields one byte or an
  // error naming 1, and 1 << 40 becomes 20 MiB, which the 21 MiB file exceeds.
  for (const auto& c : std::vector<Case>{
           {"exact", nullptr, false, limit, false, limit, nullptr},
           {"over", nullptr, false, 0, false, 0, Json{{"maxBytes", limit}, {"size", limit + 1}}},
           {"ten", nullptr, false, 0, false, 0, too_large_10},
           {"ten", nullptr, true, limit, true, 10ull << 20, nullptr},
           {"hello", 0, true, 1, true, 5, nullptr},
           {"hello", 0, false, 0, false, 0, Json{{"maxBytes", 1}, {"size", 5}}},
           {"hello", 5, false, 5, false, 5, nullptr},
           {"hello", 4, true, 4, true, 5, nullptr},
           {"huge", 1ull << 40, true, 20ull << 20, true, 21ull << 20, nullptr},
           {"huge", 1ull << 40, false, 0, false, 0, Json{{"maxBytes", 20ull << 20}, {"size", 21ull << 20}}},
       }) {
    Json args = {{"path", at(c.file)}, {"truncate", c.truncate}};
    // The key is left out altogether for a null, so these rows test an absent limit and not an
    // explicit null.
    if (!c.max_bytes.is_null()) args["maxBytes"] = c.max_bytes;
    const std::string label = c.file + " " + args.dump();
    if (!c.details.is_null()) {
      auto e = fails("sftp_read", args);
      EXPECT_EQ(e["code"], "ETOOLARGE") << label;
      EXPECT_EQ(e["details"], c.details) << label;
      continue;
    }
    auto r = ok("sftp_read", args);
    EXPECT_EQ(r["bytes"], c.bytes) << label;
    EXPECT_EQ(r["truncated"], c.truncated) << label;
    EXPECT_EQ(r["totalSize"], c.total) << label;
    const std::string got = decode(r);
    // The reported count is checked against what the base64 really holds, before the contents are
    // compared.
    ASSERT_EQ(got.size(), c.bytes) << label;
    if (c.file == "huge") {
      EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos) << label;
    } else {
      // "exact", "over" and "ten" all begin like big, so a prefix of it serves for each of them.
      const std::string whole = c.file == "hello" ? std::string("hello") : big;
      EXPECT_TRUE(got == whole.substr(0, c.bytes)) << label;
    }
  }
  auto small = ok("sftp_read", {{"path", at("hello")}});
  // The time varies from run to run and is copied from the answer; everything else is fixed.
  // Neither maxBytes nor truncate is passed, so both are optional.
  EXPECT_EQ(small, (Json{{"bytes", 5}, {"totalSize", 5}, {"truncated", false}, {"base64", "aGVsbG8="},
                         {"mtime", small["mtime"]}, {"mode", 0100644}}));
}

TEST_F(RemoteFilesTest, ReadRefusalsLinksAndAFileLargerThanItsStat) {
  put("target.txt", "through the link");
  ::chmod(at("target.txt").c_str(), 0640);
  link(at("target.txt"), "link");
  auto via = ok("sftp_read", {{"path", at("link")}});
  EXPECT_EQ(decode(via), "through the link");
  EXPECT_EQ(via["mode"], 0100640) << "the target's attributes, not the link's";

  dir("sub");
  EXPECT_EQ(fails("sftp_read", {{"path", at("sub")}}), error("EISDIR", at("sub") + " is a directory"));
  // The "(stat)" in the message shows that a missing file is noticed before any attempt to open
  // it.
  EXPECT_EQ(fails("sftp_read", {{"path", at("gone")}}),
            error("ENOENT", at("gone") + ": no such file or directory (stat)"));
  put("secret", "x");
  ::chown(at("secret").c_str(), 0, 0);
  ::chmod(at("secret").c_str(), 0600);
  // The stat needs only access to the directory, so this refusal comes from the open. The file was
  // given to root after put, and another put before this call would give it back to the test user.
  auto denied = fails("sftp_read", {{"path", at("secret")}});
  EXPECT_EQ(denied["code"], "EACCES") << denied;
  EXPECT_TRUE(denied["message"].get<std::string>().starts_with("SFTP open failed for " + at("secret") + ": ")) << denied;

  // The kernel's files report size 0 and still have content: the read, not the stat, finds
  // that the file is larger than the limit (as for a file that grew in between).
  auto grown = fails("sftp_read", {{"path", "/proc/cpuinfo"}, {"maxBytes", 100}});
  EXPECT_EQ(grown["code"], "ETOOLARGE");
  // One byte past the limit is enough to refuse, so the size is 100 + 1 = 101 and not the file's
  // real length.
  EXPECT_EQ(grown["details"], (Json{{"maxBytes", 100}, {"size", 101}}));
  auto cut = ok("sftp_read", {{"path", "/proc/cpuinfo"}, {"maxBytes", 100}, {"truncate", true}});
  EXPECT_EQ(cut["bytes"], 100);
  // The stat's size of 0 would be less than what was returned, so the total is the 100 bytes read,
  // and only the truncated flag tells that there is more.
  EXPECT_EQ(cut["totalSize"], 100);
  EXPECT_EQ(cut["truncated"], true);
}

}  // namespace
}  // namespace otl::files::testing
