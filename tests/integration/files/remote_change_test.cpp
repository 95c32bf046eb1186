// Writes with the modification-time check, mkdir and rename against a real sshd.
#include <fcntl.h>
#include <sys/stat.h>

#include "remote_files_fixture.hpp"

namespace otl::files::testing {
namespace {

// Whole seconds keep the later comparisons exact: 1700000000 here is 1700000000000 in the
// milliseconds the commands use. A failed ASSERT leaves only this helper, so the calling test
// would go on with the old time.
void set_mtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If lstat
// fails the struct stays zeroed and the answer is 0, which no expectation here takes for a match.
unsigned mode_of(const std::string& path) {
  struct ::stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(RemoteFilesTest, WriteReplacesInPlaceAndChecksTheModificationTime) {
  // Created when missing; the answer describes the written file with the path as given.
  auto made = ok("sftp_write", {{"path", at("new.txt")}, {"base64", base64_encode(std::string("fresh"))}});
  EXPECT_EQ(content("new.txt"), "fresh");
  EXPECT_EQ(made["path"], at("new.txt"));
  EXPECT_EQ(made["size"], 5);
  EXPECT_EQ(made["isDir"], false);

  // Replaced and truncated, the same file (inode) kept.
  put("doc.txt", "a much longer old content");
  // A write through a temporary file and a rename would pass the content check but put another
  // inode behind the name, so the inode is compared as well.
  struct ::stat before {};
  ::stat(at("doc.txt").c_str(), &before);
  ok("sftp_write", {{"path", at("doc.txt")}, {"base64", base64_encode(std::string("short"))}});
  EXPECT_EQ(content("doc.txt"), "short");
  struct ::stat after {};
  ::stat(at("doc.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "written in place";

  // The check: equal goes on, a second off is a conflict naming both times, missing says so.
  set_mtime(at("doc.txt"), 1700000000);
  auto checked = ok("sftp_write", {{"path", at("doc.txt")},
                                   {"base64", base64_encode(std::string("edited"))},
                                   {"expectedMtime", 1700000000000ull}});
  EXPECT_EQ(content("doc.txt"), "edited");
  // The write itself moves the modification time, so the answer has to carry the time after it and
  // not echo the expected one.
  EXPECT_NE(checked["mtime"], 1700000000000ull);
  // The accepted write changed the time, so it is set back to make the actual time in the next
  // message predictable.
  set_mtime(at("doc.txt"), 1700000000);
  EXPECT_EQ(fails("sftp_write", {{"path", at("doc.txt")},
                                 {"base64", base64_encode(std::string("lost?"))},
                                 {"expectedMtime", 1700000001000ull}}),
            error("ECONFLICT",
                  "remote file changed since it was opened (expected mtime 1700000001000 ms, actual 1700000000000 ms)"));
  EXPECT_EQ(content("doc.txt"), "edited");
  // An expected time means the caller once saw the file, so a missing file is a conflict here,
  // while the first write of this test, without an expected time, creates its file.
  EXPECT_EQ(fails("sftp_write", {{"path", at("absent.txt")},
                                 {"base64", base64_encode(std::string("x"))},
                                 {"expectedMtime", 1700000000000ull}}),
            error("ECONFLICT", "remote file changed since it was opened (expected mtime 1700000000000 ms, actual missing)"));
  EXPECT_FALSE(exists("absent.txt"));

  // Empty content, and a mode taken from a FileStat (type bits included).
  put("perm.txt", "old");
  ::chmod(at("perm.txt").c_str(), 0600);
  // 33188 is octal 0100644: 32768 for a regular file plus 420, which is 0644. The file starts at
  // 0600, so the mode must also be applied when the file already exists.
  auto chmodded = ok("sftp_write", {{"path", at("perm.txt")}, {"base64", ""}, {"mode", 33188}});
  EXPECT_EQ(content("perm.txt"), "");
  EXPECT_EQ(mode_of(at("perm.txt")), 0644u);
  EXPECT_EQ(chmodded["mode"], 0100644);
  EXPECT_EQ(chmodded["size"], 0);

  // A directory the test user may not write to.
  fs::create_directories(at("locked"));
  ::chmod(at("locked").c_str(), 0755);  // root's
  // The directory was made without the fixture's give, so it still belongs to root. A put, dir or
  // link before this call would hand the whole work directory to the test user and the write would
  // succeed.
  auto denied = fails("sftp_write", {{"path", at("locked/x")}, {"base64", ""}});
  EXPECT_EQ(denied["code"], "EACCES") << denied;
  EXPECT_TRUE(denied["message"].get<std::string>().starts_with("SFTP write failed: Permission denied")) << denied;
  // This goes through call because fails would overwrite the connection id with that of the live
  // session.
  auto gone = call("sftp_write", {{"connectionId", "conn-gone"}, {"path", at("x")}, {"base64", ""}});
  EXPECT_FALSE(gone.resolved);
  EXPECT_EQ(gone.value, error("not_found", "SSH connection not found"));
}

TEST_F(RemoteFilesTest, WritePayloadLimits) {
  const std::size_t limit = 8ull << 20;
  put("target", "kept");
  std::string max_content(limit, 'm');
  const std::string max_text = base64_encode(max_content);
  // Base64 turns each started group of 3 bytes into 4 characters: 8388608 bytes are 2796202 full
  // groups and 2 bytes over, so 2796203 * 4 = 11184812 characters.
  ASSERT_EQ(max_text.size(), 11184812u);
  ok("sftp_write", {{"path", at("max")}, {"base64", max_text}});
  EXPECT_EQ(fs::file_size(at("max")), limit);
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two strings of 8 MiB.
  EXPECT_TRUE(content("max") == max_content);

  struct Case {
    std::string label;
    std::string text;
    std::string message;
  };
  const std::string exceeds = "SFTP write payload exceeds the 8388608-byte limit";
  // The first text is as long as the largest valid one but has no padding, so it decodes to
  // 2796203 * 3 = 8388609 bytes, and its length alone cannot refuse it. The second is no multiple
  // of 4 and still gets the size message, so the size is judged before the form. In "QR==" the R
  // is 17, binary 010001, whose low four bits belong to no byte and must be zero.
  for (const auto& c : std::vector<Case>{
           {"11,184,812 characters decoding to 8 MiB + 1", std::string(11184812, 'A'), exceeds},
           {"one character more", std::string(11184813, 'A'), exceeds},
           {"unpadded", "QQ", "Invalid base64 payload: invalid length 2 (not a multiple of 4)"},
           {"non-zero trailing bits", "QR==", "Invalid base64 payload: non-zero trailing bits at offset 1"},
           {"outside the alphabet", "a_b-", "Invalid base64 payload: invalid symbol 95 at offset 1"},
       }) {
    EXPECT_EQ(fails("sftp_write", {{"path", at("target")}, {"base64", c.text}}), error("sftp", c.message)) << c.label;
    // Checked after every refusal, since opening the target with truncation before the payload is
    // decoded would already have emptied it.
    EXPECT_EQ(content("target"), "kept") << c.label;
  }
}

TEST_F(RemoteFilesTest, MkdirOneOrEveryMissingPrefix) {
  dir("a");
  // Only "a" exists, so two levels are created. The doubled and trailing slashes must make no
  // difference on the host, yet come back unchanged in the answer.
  EXPECT_EQ(ok("sftp_mkdir", {{"path", at("a//b/c/")}, {"recursive", true}}), (Json{{"path", at("a//b/c/")}}));
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_EQ(ok("sftp_mkdir", {{"path", at("a/b/c")}, {"recursive", true}}), (Json{{"path", at("a/b/c")}}));
  EXPECT_EQ(ok("sftp_mkdir", {{"path", at("a/one")}}), (Json{{"path", at("a/one")}}));

  put("f/b", "file");
  // The message names the prefix that is in the way, f/b, and not the path that was asked for.
  EXPECT_EQ(fails("sftp_mkdir", {{"path", at("f/b/c")}, {"recursive", true}}),
            error("EEXIST", at("f/b") + " already exists and is not a directory"));
  EXPECT_FALSE(exists("f/b/c"));
  link(at("a"), "l");
  // The link leads to a real directory and is refused all the same: prefixes are judged without
  // following links.
  EXPECT_EQ(fails("sftp_mkdir", {{"path", at("l/c")}, {"recursive", true}}),
            error("EEXIST", at("l") + " already exists and is not a directory"));
  EXPECT_EQ(ok("sftp_mkdir", {{"path", at("a/one")}, {"recursive", false}}), (Json{{"path", at("a/one")}}))
      << "an existing directory is fine";
  // Without "recursive" the missing parent is not created. Only the start of the message is
  // compared, leaving the reason after it open.
  auto orphan = fails("sftp_mkdir", {{"path", at("none/x")}});
  EXPECT_TRUE(orphan["message"].get<std::string>().starts_with("SFTP mkdir failed for " + at("none/x") + ": "))
      << orphan;
  // The explicit length 3 matters: built from the bare literal, the string would end at the NUL
  // and be just "a".
  EXPECT_EQ(fails("sftp_mkdir", {{"path", std::string("a\0b", 3)}}),
            error("EINVAL", "Path must not contain a NUL byte"));

  // Two creations of one new directory at once both succeed.
  auto first = start("sftp_mkdir", {{"connectionId", id_}, {"path", at("race")}});
  // Both calls are started before either is waited for, so they can overlap. The one that comes
  // second finds the directory there and must still report success.
  auto second = start("sftp_mkdir", {{"connectionId", id_}, {"path", at("race")}});
  EXPECT_TRUE(first->wait().resolved);
  EXPECT_TRUE(second->wait().resolved);
  EXPECT_TRUE(fs::is_directory(at("race")));
}

TEST_F(RemoteFilesTest, RenameMovesReplacesAndRefusesToLoseItsSource) {
  put("one", "1");
  EXPECT_EQ(ok("sftp_rename", {{"oldPath", at("one")}, {"newPath", at("two")}}),
            (Json{{"oldPath", at("one")}, {"newPath", at("two")}}));
  EXPECT_EQ(content("two"), "1");
  EXPECT_FALSE(exists("one"));

  put("other", "2");
  EXPECT_EQ(fails("sftp_rename", {{"oldPath", at("two")}, {"newPath", at("other")}}),
            error("EEXIST", at("other") + " already exists"));
  EXPECT_EQ(content("other"), "2");
  ok("sftp_rename", {{"oldPath", at("two")}, {"newPath", at("other")}, {"overwrite", true}});
  EXPECT_EQ(content("other"), "1");

  // Over a directory tree with overwrite: the tree goes first.
  put("tree/deep/x", "x");
  // Afterwards "tree" is a plain file holding "1", the content that began as "one" and moved
  // through "two" and "other".
  ok("sftp_rename", {{"oldPath", at("other")}, {"newPath", at("tree")}, {"overwrite", true}});
  EXPECT_EQ(content("tree"), "1");

  EXPECT_EQ(fails("sftp_rename", {{"oldPath", at("missing")}, {"newPath", at("elsewhere")}}),
            error("ENOENT", at("missing") + ": no such file or directory"));

  // Two names of one object, and a target inside the source or around it: refused, all kept.
  put("real/x/a.txt", "inner");
  link(at("real"), "via");
  struct Case {
    std::string old_path;
    std::string new_path;
  };
  for (const auto& c : std::vector<Case>{
           {at("real/x/a.txt"), at("real/x/a.txt")},
           {at("real/x/a.txt"), at("via/x/a.txt")},  // through a linked parent
           {at("real/x/a.txt"), at("real/x")},       // onto its own parent
           {at("via/x/a.txt"), at("real/x")},
           {at("real/x"), at("via/x/a.txt")},        // into its own subtree
       }) {
    // Overwriting is the dangerous half: removing the target first would here delete the source
    // too, as real/x contains a.txt.
    for (bool overwrite : {false, true}) {
      auto e = fails("sftp_rename", {{"oldPath", c.old_path}, {"newPath", c.new_path}, {"overwrite", overwrite}});
      EXPECT_EQ(e["code"], "EINVAL") << c.old_path << " -> " << c.new_path << " " << e;
      EXPECT_EQ(content("real/x/a.txt"), "inner") << c.old_path << " -> " << c.new_path;
    }
  }
  // The link itself is another object: renaming it moves only the link.
  ok("sftp_rename", {{"oldPath", at("via")}, {"newPath", at("via2")}});
  EXPECT_TRUE(fs::is_symlink(at("via2")));
  // Had the rename followed the link, the directory "real" would have moved and this path would be
  // gone.
  EXPECT_EQ(content("real/x/a.txt"), "inner");
}

}  // namespace
}  // namespace otl::files::testing
