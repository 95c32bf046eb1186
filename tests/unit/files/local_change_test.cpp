// The local write and mkdir commands on real files in a temporary directory, through the
// dispatcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local_commands_fixture.hpp"
#include "otl/core/text.hpp"

namespace otl::files {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::error;

using LocalChangeCommands = testing::LocalCommandsTest;

// One file, doc.txt, carries most of the test, so the order matters: each step relies on the
// content and modification time the previous step left.
TEST_F(LocalChangeCommands, WriteInPlaceWithTheModificationTimeCheck) {
  // at("") ends in a slash, so the path sent is the directory followed by "//./new.txt", with both
  // a doubled slash and a "." to normalise.
  auto made = ok("local_fs_write", {{"path", at("") + "/./new.txt"}, {"base64", base64_encode(std::string("fresh"))}});
  EXPECT_EQ(made["path"], at("new.txt")) << "the normalised path";
  EXPECT_EQ(content("new.txt"), "fresh");

  // Longer than "new" on purpose: a write in place that did not truncate would leave "newonger old
  // content".
  put("doc.txt", "a longer old content");
  // 1700000000 s plus 123456789 ns is 1700000000123 whole milliseconds. The expected time below
  // matches only if the remaining 456789 ns are dropped before comparing.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("doc.txt").c_str(), times, 0), 0);
  struct ::stat before {};
  ::stat(at("doc.txt").c_str(), &before);
  auto saved = ok("local_fs_write", {{"path", at("doc.txt")},
                                     {"base64", base64_encode(std::string("new"))},
                                     {"expectedMtime", 1700000000123ull}});
  EXPECT_EQ(content("doc.txt"), "new");
  struct ::stat after {};
  ::stat(at("doc.txt").c_str(), &after);
  // Writing a new file and renaming it over the old one would normally show another inode here.
  EXPECT_EQ(before.st_ino, after.st_ino) << "written in place";
  const auto new_mtime = saved["mtime"].get<std::uint64_t>();
  // The same expected time that was accepted above is now stale, because the first save moved the
  // modification time. The refusal reports the time that save returned.
  EXPECT_EQ(fails("local_fs_write", {{"path", at("doc.txt")},
                                     {"base64", base64_encode(std::string("lost?"))},
                                     {"expectedMtime", 1700000000123ull}}),
            error("ECONFLICT", "local file changed since it was opened (expected mtime 1700000000123 ms, actual " +
                                   std::to_string(new_mtime) + " ms)"));
  EXPECT_EQ(content("doc.txt"), "new");
  // An expected time implies the file existed, so a missing file is a conflict and is not created.
  EXPECT_EQ(fails("local_fs_write", {{"path", at("absent")}, {"base64", ""}, {"expectedMtime", 5}}),
            error("ECONFLICT", "local file changed since it was opened (expected mtime 5 ms, actual missing)"));
  EXPECT_FALSE(fs::exists(at("absent")));

  // A mode with set-user-id; through a link the target is written; a directory is refused.
  auto moded = ok("local_fs_write", {{"path", at("doc.txt")}, {"base64", ""}, {"mode", 0104755}});
  // 0104755 is the regular-file type 0100000 plus 04755. The type bits are dropped and set-user-id
  // stays.
  EXPECT_EQ(moded["mode"], 04755);
  EXPECT_EQ(content("doc.txt"), "");
  fs::create_symlink(at("doc.txt"), at("link"));
  auto via = ok("local_fs_write", {{"path", at("link")}, {"base64", base64_encode(std::string("via"))}});
  EXPECT_EQ(content("doc.txt"), "via");
  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_EQ(via["size"], 3);
  fs::create_directory(at("d"));
  EXPECT_EQ(fails("local_fs_write", {{"path", at("d")}, {"base64", ""}})["code"], "EISDIR");

  // The guards, before any file-system access.
  EXPECT_EQ(fails("local_fs_write", {{"path", "/"}, {"base64", ""}}),
            error("EINVAL", "Refusing to modify a filesystem root"));
  // The fixture points HOME at dir_, so the test directory itself is the home root.
  EXPECT_EQ(fails("local_fs_write", {{"path", dir_.path().string()}, {"base64", ""}}),
            error("EINVAL", "Refusing to modify the user home root"));
}

TEST_F(LocalChangeCommands, WritePayloadTable) {
  const std::size_t limit = 8ull << 20;
  put("target", "kept");
  const std::string max_text = base64_encode(std::string(limit, 'm'));
  // 8388608 bytes are 2796202 groups of three plus 2 bytes, so 2796203 groups of four characters.
  ASSERT_EQ(max_text.size(), 11184812u);
  ok("local_fs_write", {{"path", at("max")}, {"base64", max_text}});
  EXPECT_EQ(fs::file_size(at("max")), limit);
  struct Case {
    std::string text;
    std::string code;
    Json details;
    std::string message;  // checked when there are no details
  };
  // 11184812 unpadded characters pass the text limit but decode to 2796203 * 3 = 8388609 bytes,
  // one too many. With one more character the text length itself is reported, ahead of the
  // complaint about a multiple of 4. In "QR==", R is 010001, and its low four bits belong to no
  // byte.
  for (const auto& c : std::vector<Case>{
           {std::string(11184812, 'A'), "ETOOLARGE", Json{{"maxBytes", limit}, {"size", limit + 1}}, ""},
           {std::string(11184813, 'A'), "ETOOLARGE", Json{{"maxBytes", limit}, {"size", 11184813}}, ""},
           {"QQ", "EINVAL", nullptr, "Invalid base64 payload: invalid length 2 (not a multiple of 4)"},
           {"QR==", "EINVAL", nullptr, "Invalid base64 payload: non-zero trailing bits at offset 1"},
       }) {
    auto e = fails("local_fs_write", {{"path", at("target")}, {"base64", c.text}});
    EXPECT_EQ(e["code"], c.code) << c.text.substr(0, 8);
    if (!c.details.is_null()) EXPECT_EQ(e["details"], c.details) << c.text.size();
    else EXPECT_EQ(e["message"], c.message);
    // Checked after each case: a refused payload must not have truncated the existing file.
    EXPECT_EQ(content("target"), "kept");
  }
}

TEST_F(LocalChangeCommands, MkdirOneLevelOrEveryMissingOne) {
  fs::create_directory(at("a"));
  // The parentheses around Json keep the macro from splitting its arguments at the comma inside
  // the braces.
  EXPECT_EQ(ok("local_fs_mkdir", {{"path", at("a") + "/"}}), (Json{{"path", at("a")}})) << "existing: no change";
  EXPECT_EQ(ok("local_fs_mkdir", {{"path", at("a/b")}}), (Json{{"path", at("a/b")}}));
  EXPECT_TRUE(fs::is_directory(at("a/b")));
  fs::create_directory_symlink(at("a"), at("to-a"));
  // The link itself is judged, not the directory it leads to, so even a recursive call does not
  // count it as existing.
  EXPECT_EQ(fails("local_fs_mkdir", {{"path", at("to-a")}, {"recursive", true}}),
            error("EEXIST", at("to-a") + " already exists and is not a directory"));
  auto missing = fails("local_fs_mkdir", {{"path", at("x/y/z")}});
  EXPECT_EQ(missing["code"], "ENOENT") << missing;
  // Without recursive, a failed call leaves none of the missing parents behind.
  EXPECT_FALSE(fs::exists(at("x")));
  EXPECT_EQ(ok("local_fs_mkdir", {{"path", at("x//y/./z")}, {"recursive", true}}), (Json{{"path", at("x/y/z")}}));
  EXPECT_TRUE(fs::is_directory(at("x/y/z")));
  put("file", "");
  // Recursive creation cannot pass through a regular file. Only the code is compared here.
  EXPECT_EQ(fails("local_fs_mkdir", {{"path", at("file/sub")}, {"recursive", true}})["code"], "EINVAL")
      << "not a directory";
  EXPECT_EQ(fails("local_fs_mkdir", {{"path", "/./"}}), error("EINVAL", "Refusing to modify a filesystem root"));
}

}  // namespace
}  // namespace otl::files
