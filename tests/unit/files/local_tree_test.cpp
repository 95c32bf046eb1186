// The local rename and remove commands on real files, directories and links in a temporary
// directory, through the dispatcher; the staged replacement also step by step through its
// rename seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <set>

#include "local_commands_fixture.hpp"
#include "otl/files/local.hpp"
#include "otl/test/sshd.hpp"

namespace otl::files {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::error;

using LocalTreeCommands = testing::LocalCommandsTest;

// The cases share one tree and run in order: the refused renames come first and must leave it as
// it was, then each successful rename works on what the one before it left.
TEST_F(LocalTreeCommands, RenameTable) {
  put("a.txt", "A");
  put("b.txt", "B");
  fs::create_directory(at("d"));
  put("d/inner", "I");
  fs::create_symlink(at("b.txt"), at("link"));

  // Equal normal forms change nothing.
  EXPECT_EQ(ok("local_fs_rename", {{"oldPath", at("a.txt")}, {"newPath", at("") + "/./a.txt"}}),
            (Json{{"oldPath", at("a.txt")}, {"newPath", at("a.txt")}}));
  EXPECT_EQ(content("a.txt"), "A");

  // Never over a directory, with or without overwrite.
  for (bool overwrite : {false, true}) {
    // The target exists in both rounds, so getting EISDIR with overwrite false shows that the
    // directory check wins over EEXIST.
    EXPECT_EQ(fails("local_fs_rename", {{"oldPath", at("a.txt")}, {"newPath", at("d")}, {"overwrite", overwrite}}),
              error("EISDIR", at("d") + " is a directory"));
  }
  EXPECT_EQ(fails("local_fs_rename", {{"oldPath", at("a.txt")}, {"newPath", at("b.txt")}}),
            error("EEXIST", at("b.txt") + " already exists"));
  EXPECT_EQ(fails("local_fs_rename", {{"oldPath", at("gone")}, {"newPath", at("x")}}),
            error("ENOENT", at("gone") + ": no such file or directory"));
  // The missing part is the target's parent directory, yet the message names the source path. The
  // system's own text follows it, so the test looks for a part of the message instead of the
  // whole.
  auto missing_dir = fails("local_fs_rename", {{"oldPath", at("a.txt")}, {"newPath", at("nowhere/a.txt")}});
  EXPECT_EQ(missing_dir["code"], "ENOENT");
  EXPECT_NE(missing_dir["message"].get<std::string>().find("rename failed for " + at("a.txt")), std::string::npos)
      << missing_dir;
  // A directory into its own subtree: the system refuses it.
  EXPECT_EQ(fails("local_fs_rename", {{"oldPath", at("d")}, {"newPath", at("d/inner2")}})["code"], "EINVAL");
  EXPECT_EQ(content("a.txt"), "A");
  EXPECT_EQ(content("b.txt"), "B");
  EXPECT_EQ(content("d/inner"), "I");

  // Replacing a file leaves no staging name behind; a link is replaced itself, not its target.
  ok("local_fs_rename", {{"oldPath", at("a.txt")}, {"newPath", at("link")}, {"overwrite", true}});
  // Had the rename gone through the link, "link" would still be a symlink and b.txt would read
  // "A".
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_EQ(content("link"), "A");
  EXPECT_EQ(content("b.txt"), "B");
  ok("local_fs_rename", {{"oldPath", at("link")}, {"newPath", at("b.txt")}, {"overwrite", true}});
  EXPECT_EQ(content("b.txt"), "A");
  // Comparing the whole set of names also catches a staging or backup name left in the directory.
  EXPECT_EQ(names(), (std::set<std::string>{"b.txt", "d"}));
  // A directory moves to a free name, or over a file with overwrite.
  ok("local_fs_rename", {{"oldPath", at("d")}, {"newPath", at("e")}});
  ok("local_fs_rename", {{"oldPath", at("e")}, {"newPath", at("b.txt")}, {"overwrite", true}});
  EXPECT_EQ(content("b.txt/inner"), "I");
  EXPECT_EQ(names(), (std::set<std::string>{"b.txt"}));
}

TEST_F(LocalTreeCommands, RenameAcrossDevicesIsRefused) {
  struct ::stat here {};
  struct ::stat shm {};
  // On a single device the rename would simply succeed, so the test needs two different st_dev
  // values and write access for the directory it makes there.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(at("").c_str(), &here) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable file system on another device";
  }
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a string literal.
  char other[] = "/dev/shm/otl-xdev-XXXXXX";
  ASSERT_NE(::mkdtemp(other), nullptr);
  put("a.txt", "A");
  EXPECT_EQ(fails("local_fs_rename", {{"oldPath", at("a.txt")}, {"newPath", std::string(other) + "/a.txt"}}),
            error("EINVAL", "cross-device move is not supported"));
  EXPECT_EQ(content("a.txt"), "A");
  EXPECT_FALSE(fs::exists(std::string(other) + "/a.txt"));
  // This directory lies outside the temporary directory of the test, so it is removed here by
  // hand.
  fs::remove_all(other);
}

TEST_F(LocalTreeCommands, GuardsComeBeforeAnyAccess) {
  put("keep", "K");
  const std::string home = at("");
  // Each path is tried as the removed path, as the rename source and as the rename target. The
  // recursive and overwrite flags are set to show that neither of them lifts a guard.
  for (const std::string& bad : {std::string("/"), home, home + "/", std::string("relative"), home + "/../x"}) {
    EXPECT_FALSE(call("local_fs_remove", {{"path", bad}, {"recursive", true}}).resolved) << bad;
    EXPECT_FALSE(call("local_fs_rename", {{"oldPath", bad}, {"newPath", at("moved")}}).resolved) << bad;
    EXPECT_FALSE(call("local_fs_rename", {{"oldPath", at("keep")}, {"newPath", bad}, {"overwrite", true}}).resolved)
        << bad;
  }
  EXPECT_EQ(fails("local_fs_remove", {{"path", "/"}, {"recursive", true}}),
            error("EINVAL", "Refusing to modify a filesystem root"));
  EXPECT_EQ(fails("local_fs_remove", {{"path", home}, {"recursive", true}}),
            error("EINVAL", "Refusing to modify the user home root"));
  // "keep" and "moved" are the valid halves of the refused renames: the first must not have left,
  // the second must not have appeared.
  EXPECT_EQ(content("keep"), "K");
  EXPECT_FALSE(fs::exists(at("moved")));
}

// Fails the n-th rename call with EACCES; the others are real.
int g_fail_at = 0;
// Counts from 1, because it is incremented before the comparison; a g_fail_at of 0 therefore fails
// no call. Both are globals and must be set again before each run.
int g_calls = 0;
// The from and to paths of the calls in order, the failed one included.
std::vector<std::pair<std::string, std::string>> g_seen;
int failing_rename(const char* from, const char* to) {
  g_seen.emplace_back(from, to);
  if (++g_calls == g_fail_at) {
    // A real rename reports failure as -1 with errno set, and the expected message starts with the
    // name of this errno value.
    errno = EACCES;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(LocalTreeCommands, StagedReplacementUndoesEachFailedStep) {
  const std::string source = at("src.txt");
  const std::string target = at("dst.txt");
  struct Case {
    int fail_at;
    std::string operation;
    std::string path;
  };
  // The steps are target to backup, source to staged name, staged name to target. With fail_at 3
  // the first two have happened, so both files sit under temporary names and must both be brought
  // back. Exactly one call fails, so a later rename that undoes a step can succeed.
  for (const Case& c : {Case{1, "stage target", target}, Case{2, "rename", source}, Case{3, "rename", target}}) {
    put("src.txt", "new");
    put("dst.txt", "old");
    g_fail_at = c.fail_at;
    g_calls = 0;
    g_seen.clear();
    auto r = rename_with_staging(source, target, &failing_rename);
    ASSERT_FALSE(r.ok()) << c.fail_at;
    // rfind with position 0 tests for a prefix; the system's error text after it is left open.
    EXPECT_EQ(r.error().rfind("EACCES: " + c.operation + " failed for " + c.path + ": ", 0), 0u) << r.error();
    EXPECT_EQ(content("src.txt"), "new") << c.fail_at;
    EXPECT_EQ(content("dst.txt"), "old") << c.fail_at;
    EXPECT_EQ(names(), (std::set<std::string>{"src.txt", "dst.txt"})) << c.fail_at;
  }

  // Success: the target is set aside first, under the later number, and the backup removed.
  g_fail_at = 0;
  g_calls = 0;
  g_seen.clear();
  ASSERT_TRUE(rename_with_staging(source, target, &failing_rename).ok());
  EXPECT_EQ(content("dst.txt"), "new");
  EXPECT_EQ(names(), (std::set<std::string>{"dst.txt"}));
  // Three renames and no more: removing the backup does not pass through the seam.
  ASSERT_EQ(g_seen.size(), 3u);
  const std::string backup = g_seen[0].second;
  const std::string staged = g_seen[1].second;
  EXPECT_EQ(g_seen[0].first, target);
  EXPECT_EQ(g_seen[1].first, source);
  EXPECT_EQ(g_seen[2], std::make_pair(staged, target));
  const std::string s_prefix = source + ".local-rename-";
  const std::string b_prefix = target + ".local-rename-";
  ASSERT_EQ(staged.rfind(s_prefix, 0), 0u) << staged;
  ASSERT_EQ(backup.rfind(b_prefix, 0), 0u) << backup;
  // stoull stops at the first character that is not a digit, so the suffix after the number does
  // no harm.
  const auto s_number = std::stoull(staged.substr(s_prefix.size()));
  const auto b_number = std::stoull(backup.substr(b_prefix.size()));
  // The source's number is drawn before the target's, although the target is moved first: a staged
  // name with 7 goes with a backup with 8.
  EXPECT_EQ(b_number, s_number + 1);
  EXPECT_EQ(staged, source + ".local-rename-" + std::to_string(s_number) + ".rename");

  // A staging name already taken is refused, with nothing moved.
  put("src.txt", "new");
  // This call uses up a number itself, so the next replacement takes the following one for its
  // source: a probe with 12 means 13. Another draw in between would make the squatter miss.
  const std::string probe = rename_staging_path(source);
  const auto next = std::stoull(probe.substr(s_prefix.size())) + 1;
  put("src.txt.local-rename-" + std::to_string(next) + ".rename", "squatter");
  auto taken = rename_with_staging(source, target);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "EINVAL: Could not allocate a rename staging name");
  EXPECT_EQ(content("src.txt"), "new");
  // This "new" comes from the successful replacement above, not from the refused one.
  EXPECT_EQ(content("dst.txt"), "new");
}

TEST_F(LocalTreeCommands, RemoveKindsAndLinks) {
  put("file", "F");
  fs::create_directory(at("outside"));
  put("outside/precious", "P");
  fs::create_directory_symlink(at("outside"), at("dirlink"));
  fs::create_symlink(at("nothing"), at("dangling"));
  fs::create_directory(at("empty"));
  fs::create_directories(at("tree/sub/deeper"));
  put("tree/sub/deeper/x", "x");
  // The bytes FF FE are not valid UTF-8, so the recursive removal has to cope with names that are
  // not text.
  put(std::string("tree/sub/name-\xff\xfe"), "not UTF-8");
  fs::create_directory_symlink(at("outside"), at("tree/sub/link-out"));

  // None of these needs the recursive flag, not even the empty directory or the link to a
  // directory that has content.
  for (const std::string& rel : {"file", "dirlink", "dangling", "empty"}) {
    EXPECT_EQ(ok("local_fs_remove", {{"path", at(rel)}}), (Json{{"path", at(rel)}, {"removed", true}}));
    // symlink_status looks at the link itself; a plain exists would follow "dangling" and answer
    // false even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(rel)))) << rel;
  }
  EXPECT_EQ(fails("local_fs_remove", {{"path", at("tree")}}), error("ENOTEMPTY", at("tree") + ": directory not empty"));
  EXPECT_EQ(fails("local_fs_remove", {{"path", at("gone")}, {"recursive", true}}),
            error("ENOENT", at("gone") + ": no such file or directory"));
  EXPECT_TRUE(fs::exists(at("tree/sub/deeper/x")));
  ok("local_fs_remove", {{"path", at("tree")}, {"recursive", true}});
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(content("outside/precious"), "P") << "links inside the tree are removed, never followed";
}

// The effective user and group of every thread of the process (the C library changes them
// all together) switched to the test account for a while, and back to root after it.
class AsTestUser {
 public:
  AsTestUser() {
    (void)test::support::test_user_password();  // makes the account when it is absent
    // The record belongs to the C library and a later lookup may overwrite it, so the two ids are
    // copied out.
    const struct passwd* pw = ::getpwnam(test::support::kTestUser);
    if (!pw) throw std::runtime_error("no test account");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  // Must run before enter(), while the process may still change owners. The iterator does not
  // yield the top directory, hence the separate call, and lchown changes a link instead of its
  // target.
  void hand_over(const fs::path& tree) const {
    ::lchown(tree.c_str(), uid_, gid_);
    for (const auto& e : fs::recursive_directory_iterator(tree)) ::lchown(e.path().c_str(), uid_, gid_);
  }
  // The group goes first: once the effective user is no longer root, the process may not switch to
  // an arbitrary group.
  void enter() const {
    if (::setegid(gid_) != 0 || ::seteuid(uid_) != 0) throw std::runtime_error("could not take the test account");
  }
  // The reverse order of enter(): regaining root first gives the right to restore the group. This
  // works because seteuid leaves the real and saved user ids alone.
  ~AsTestUser() {
    (void)::seteuid(0);
    (void)::setegid(0);
  }

 private:
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(LocalTreeCommands, RemovalPassFailureKeepsWhatItCouldNotRemove) {
  fs::create_directories(at("tree/locked"));
  put("tree/locked/f", "f");
  // Permissions do not bind the superuser: as root, the removal runs as the test account.
  std::optional<AsTestUser> user;
  if (::geteuid() == 0) {
    user.emplace();
    user->hand_over(at("tree"));
    ::chmod(at("").c_str(), 0755);
  }
  ::chmod(at("tree/locked").c_str(), 0555);
  // Deleting a file needs write permission on its directory, so mode 0555 on "locked" blocks the
  // removal of f, even for the owner.
  if (user) user->enter();
  auto failure = fails("local_fs_remove", {{"path", at("tree")}, {"recursive", true}});
  // Ends the switch to the test account at once, so the steps after it run as the original user
  // again.
  user.reset();
  ::chmod(at("tree/locked").c_str(), 0755);
  EXPECT_EQ(failure["code"], "EACCES");
  EXPECT_EQ(failure["message"].get<std::string>().rfind("remove failed for " + at("tree/locked/f") + ": ", 0), 0u)
      << failure;
  EXPECT_TRUE(fs::exists(at("tree/locked/f")));
}

TEST_F(LocalTreeCommands, RecursiveRemoveLimits) {
  // 50,000 entries below the directory pass; one more is refused with nothing removed.
  fs::create_directories(at("wide/a"));
  // "wide/a" counts as an entry too: 1 + 49,999 files makes 50,000, and "wide/extra" is number
  // 50,001.
  for (int i = 0; i < 49999; ++i) {
    int fd = ::open(at("wide/a/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  put("wide/extra", "");
  auto wide = fails("local_fs_remove", {{"path", at("wide")}, {"recursive", true}});
  EXPECT_EQ(wide["code"], "ETREELIMIT");
  EXPECT_EQ(wide["details"]["entries"], 50001);
  EXPECT_EQ(wide["details"]["removed"], 0);
  EXPECT_EQ(wide["details"]["partial"], false);
  EXPECT_TRUE(fs::exists(at("wide/extra")));
  EXPECT_TRUE(fs::exists(at("wide/a/0")));
  // Takes the count back to exactly 50,000, so the next removal runs at the limit itself.
  ASSERT_TRUE(fs::remove(at("wide/extra")));
  ok("local_fs_remove", {{"path", at("wide")}, {"recursive", true}});
  EXPECT_FALSE(fs::exists(at("wide")));

  // The removed directory is level 1: an entry at level 64 passes, one at level 65 does not.
  std::string chain = "deep";
  // "deep" is level 1 and the loop adds 63 parts, so the last directory is at level 64; the extra
  // "/d" further down makes 65.
  for (int level = 2; level <= 64; ++level) chain += "/d";
  fs::create_directories(at(chain));
  ok("local_fs_remove", {{"path", at("deep")}, {"recursive", true}});
  EXPECT_FALSE(fs::exists(at("deep")));
  fs::create_directories(at(chain + "/d"));
  auto deep = fails("local_fs_remove", {{"path", at("deep")}, {"recursive", true}});
  EXPECT_EQ(deep["code"], "ETREELIMIT");
  EXPECT_EQ(deep["details"]["depth"], 65);
  EXPECT_EQ(deep["details"]["partial"], false);
  EXPECT_TRUE(fs::exists(at(chain + "/d")));
}

}  // namespace
}  // namespace otl::files
