// The local path guards and reading commands on real files in a temporary directory, with a
// temporary HOME, through the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "local_commands_fixture.hpp"
#include "otl/core/text.hpp"
#include "otl/files/local.hpp"

namespace otl::files {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::error;

// Path validation works on the text alone, while the home guard also has to recognise the home
// folder through links. The table covers the first, and the blocks after it change HOME to cover
// the second.
TEST(LocalGuards, ValidateAndGuardTables) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  struct Case {
    std::string path;
    std::string answer;  // the normalised path, or the refusal
    bool refused;
  };
  // The explicit length 4 keeps the NUL and the "b" in the string; a plain literal would end at
  // "/a". Blank text counts as empty, but " /tmp" is not trimmed into an absolute path. Two
  // slashes are refused at the start and collapsed further in. Only a component that is exactly
  // ".." is refused, so "..." and "..b" are ordinary names, and the spaces in " c " are kept.
  for (const auto& c : std::vector<Case>{
           {"", "EINVAL: Path must not be empty", true},
           {"   ", "EINVAL: Path must not be empty", true},
           {std::string("/a\0b", 4), "EINVAL: Path must not contain a NUL byte", true},
           {"//srv/share", "EINVAL: UNC paths are not supported", true},
           {"a/b", "EINVAL: Path must be absolute", true},
           {" /tmp", "EINVAL: Path must be absolute", true},
           {"/a/../b", "EINVAL: Refusing a path that contains a '..' component", true},
           {"/a//b/./c/", "/a/b/c", false},
           {"/./", "/", false},
           {"/a/.../..b/ c ", "/a/.../..b/ c ", false},
       }) {
    auto r = validate_absolute_local_path(c.path);
    ASSERT_EQ(r.ok(), !c.refused) << c.path;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer) << c.path;
  }
  EXPECT_EQ(guard_local_mutation("/./").error(), "EINVAL: Refusing to modify a filesystem root");
  EXPECT_EQ(guard_local_mutation(home.path().string() + "/").error(), "EINVAL: Refusing to modify the user home root");
  // On success the guard answers the path, so a caller can go on with the normalised form.
  EXPECT_EQ(*guard_local_mutation(home.path().string() + "/x"), home.path().string() + "/x");
  {
    // However HOME spells the home folder, the folder itself is refused and what is inside is not.
    test::TempDir links;
    const std::string real = home.path().string();
    const auto base = home.path().filename().string();
    // This directory has to exist for the spelling "/x/../home" to resolve in the file system.
    fs::create_directory(links.path() / "x");
    fs::create_symlink(home.path(), links.path() / "home");
    // "up" leads to the parent of the home folder, so "up/" plus base reaches the home folder
    // through a link in the middle of the path.
    fs::create_symlink(home.path().parent_path(), links.path() / "up");
    // HOME may contain "..", which the guard refuses in a target path. It still has to lead to the
    // same folder.
    for (const std::string& spelling : {real + "/", real + "/.", links.path().string() + "/x/../home",
                                        links.path().string() + "/home", links.path().string() + "/home/"}) {
      test::ScopedEnv spelled("HOME", spelling);
      for (const std::string& target : {real, links.path().string() + "/up/" + base}) {
        EXPECT_EQ(guard_local_mutation(target).error(), "EINVAL: Refusing to modify the user home root")
            << "HOME=" << spelling << " " << target;
      }
      EXPECT_TRUE(guard_local_mutation(real + "/x").ok()) << spelling;
    }
    // A link to the home folder is a link: changing it leaves the home alone.
    test::ScopedEnv plain("HOME", real);
    // Compare "up/" plus base above: links in the parent part are followed, a link as the last
    // component is not.
    EXPECT_TRUE(guard_local_mutation(links.path().string() + "/home").ok());
  }
  {
    test::ScopedEnv unset("HOME", std::nullopt);
    EXPECT_TRUE(guard_local_mutation(home.path().string()).ok()) << "no home: the check is skipped";
  }
  EXPECT_EQ(sibling_path("/a/b", ".x"), "/a/.x");
  // The root has no parent to strip, and the result must not begin with two slashes.
  EXPECT_EQ(sibling_path("/", "x"), "/x");
  EXPECT_EQ(prefix_error_code_str("EEXIST", "a: b"), "EEXIST: a: b");
  // The counter is shared, so only the step of one is checked, not a starting value. The transfer
  // tests predict the next temporary names from that step.
  auto first = LocalFileIdCounter::next();
  EXPECT_EQ(LocalFileIdCounter::next(), first + 1);
}

using LocalReadCommands = testing::LocalCommandsTest;

// The value comes back verbatim: the trailing slash in "/Users/u/" survives, unlike in the paths
// the other commands normalise.
TEST_F(LocalReadCommands, HomeAsItStands) {
  for (const std::string& value : {std::string("/Users/u/"), std::string("/home/x")}) {
    test::ScopedEnv env("HOME", value);
    EXPECT_EQ(ok("local_fs_home", Json::object()), value);
  }
  struct Case {
    std::optional<std::string> value;
    std::string message;
  };
  // A blank value is treated like an unset one. "//net/home" starts with a slash yet counts as not
  // absolute, and these refusals carry the code "localfs" instead of EINVAL.
  for (const auto& c : std::vector<Case>{{std::nullopt, "The user home directory is unavailable"},
                                         {"  ", "The user home directory is unavailable"},
                                         {"relative/home", "The user home directory is not an absolute path"},
                                         {"//net/home", "The user home directory is not an absolute path"}}) {
    test::ScopedEnv env("HOME", c.value);
    EXPECT_EQ(fails("local_fs_home", Json::object()), error("localfs", c.message)) << c.value.value_or("unset");
  }
}

TEST_F(LocalReadCommands, ListStatAndRealpath) {
  fs::create_directories(at("d/a"));
  // "a" and "A" are two directories only on a case-sensitive file system; elsewhere the expected
  // list would be one entry short.
  fs::create_directories(at("d/A"));
  put("d/Zeta", "z");
  put("d/b.txt", "bytes");
  fs::create_symlink(at("d/a"), at("d/to-dir"));
  fs::create_symlink(at("d/none"), at("d/dangling"));
  // The byte 0xFF is never valid UTF-8, so the listing has to replace it with U+FFFD, the bytes EF
  // BF BD, to fit in JSON.
  put("d/bad-\xff", "");
  auto list = ok("local_fs_list", {{"path", at("d") + "//./"}});
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["name"]);
  // Case is ignored first, which puts "Zeta" last; plain byte order would place it right after
  // "A". Names equal but for case, "A" and "a", fall back to byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b.txt", "bad-\xEF\xBF\xBD", "dangling", "to-dir", "Zeta"}));
  for (const auto& e : list) {
    EXPECT_EQ(e["path"], at("d") + "/" + e["name"].get<std::string>()) << "the normalised directory joined";
    if (e["name"] == "to-dir") {
      EXPECT_EQ(e["isSymlink"], true);
      EXPECT_EQ(e["isDir"], false);
      // The link was created with an absolute target, so its size is the length of that whole
      // path.
      EXPECT_EQ(e["len"], at("d/a").size()) << "a link's size is its target text";
    }
  }
  auto root = ok("local_fs_list", {{"path", "/"}});
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(root.empty());
  // Joining must not double the slash when the directory is the root itself.
  for (const auto& e : root) EXPECT_EQ(e["path"], "/" + e["name"].get<std::string>());
  EXPECT_EQ(fails("local_fs_list", {{"path", at("d/b.txt")}})["code"], "EINVAL");
  EXPECT_EQ(fails("local_fs_list", {{"path", at("missing")}})["code"], "ENOENT");
  // The path would lead back to the same directory, but ".." is refused without resolving it.
  EXPECT_EQ(fails("local_fs_list", {{"path", at("d") + "/../d"}}),
            error("EINVAL", "Refusing a path that contains a '..' component"));

  // A stat describes the link itself; a read goes through it.
  auto link_stat = ok("local_fs_stat", {{"path", at("d/to-dir")}});
  EXPECT_EQ(link_stat["isDir"], false);
  EXPECT_EQ(link_stat["path"], at("d/to-dir"));
  auto file_stat = ok("local_fs_stat", {{"path", at("d//b.txt")}});
  EXPECT_EQ(file_stat["path"], at("d/b.txt"));
  EXPECT_EQ(file_stat["size"], 5);
  EXPECT_EQ(file_stat["mode"].get<unsigned>() & 0170000, 0u) << "no type bits on the local side";
  auto missing = fails("local_fs_stat", {{"path", at("missing")}});
  EXPECT_EQ(missing["code"], "ENOENT");
  // Only the start is compared, since the rest is the reason for the failure.
  EXPECT_TRUE(missing["message"].get<std::string>().starts_with("stat failed for " + at("missing") + ": ")) << missing;

  // The temporary directory may itself lie behind a link, so the expected path is made canonical
  // too.
  EXPECT_EQ(ok("local_fs_realpath", {{"path", at("d/to-dir")}}), fs::canonical(at("d/a")).string());
  EXPECT_EQ(fails("local_fs_realpath", {{"path", at("d/dangling")}})["code"], "ENOENT");
}

// A FIFO, a device or a folder fails at once for a read and a download: none of them holds a
// thread of the pool.
TEST_F(LocalReadCommands, OnlyRegularFilesAreReadOrDownloaded) {
  test::ScopedEnv downloads("OTL_DOWNLOAD_DIR", at("dl"));
  // No process writes to this FIFO, so an ordinary blocking open for reading would wait forever
  // and hang the test.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("folder"));
  // The device never reaches an end of file. The link to it shows that the type is taken from the
  // target, while the message names the path as given.
  fs::create_symlink("/dev/zero", at("zero"));
  struct Case {
    std::string path;
    Json read_error;
    Json download_error;
  };
  for (const auto& c : std::vector<Case>{
           {at("fifo"), error("EINVAL", at("fifo") + " is not a regular file"),
            error("EINVAL", at("fifo") + " is not a regular file")},
           {"/dev/zero", error("EINVAL", "/dev/zero is not a regular file"),
            error("EINVAL", "/dev/zero is not a regular file")},
           {at("zero"), error("EINVAL", at("zero") + " is not a regular file"),
            error("EINVAL", at("zero") + " is not a regular file")},
           {at("folder"), error("EISDIR", at("folder") + " is a directory"),
            error("EISDIR", at("folder") + " is a directory")},
       }) {
    EXPECT_EQ(fails("local_fs_read", {{"path", c.path}}), c.read_error) << c.path;
    EXPECT_EQ(fails("local_fs_download", {{"path", c.path}, {"fileName", "got"}}), c.download_error) << c.path;
  }
  // The refusal comes before anything is created under the requested name.
  EXPECT_FALSE(fs::exists(at("dl/got")));
}

TEST_F(LocalReadCommands, ReadLimitsAndLinks) {
  const std::uint64_t limit = 8ull << 20;
  std::string big(limit + 1, '\0');
  // The bytes run 0, 30, 61, 92 and so on, so zero-filled or slightly shifted content does not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 8);
  put("exact", big.substr(0, limit));
  put("over", big);
  put("hello", "hello");
  put("empty", "");
  std::ofstream(at("huge"));
  // The file is extended without writing its 21 MiB; the added part reads as zeros.
  fs::resize_file(at("huge"), 21ull << 20);
  struct Case {
    std::string file;
    // Null leaves maxBytes out of the call, so the default limit applies.
    Json max_bytes;
    bool truncate;
    std::uint64_t bytes;
    bool truncated;
    std::uint64_t total;
    Json details;  // set when it fails with ETOOLARGE
  };
  // The default limit is 8 MiB: "exact" fills it without counting as truncated, and one byte more
  // does not fit. A maxBytes of 0 is raised to 1, so "hello" gives one byte or is refused with
  // maxBytes 1. 30000000 is lowered to 20 MiB, which is 20971520. The total stays the full file
  // size even when the content is cut.
  for (const auto& c : std::vector<Case>{
           {"exact", nullptr, false, limit, false, limit, nullptr},
           {"over", nullptr, false, 0, false, 0, Json{{"maxBytes", limit}, {"size", limit + 1}}},
           {"over", nullptr, true, limit, true, limit + 1, nullptr},
           {"hello", 0, true, 1, true, 5, nullptr},
           {"hello", 0, false, 0, false, 0, Json{{"maxBytes", 1}, {"size", 5}}},
           {"empty", nullptr, false, 0, false, 0, nullptr},
           {"huge", 30000000, true, 20ull << 20, true, 21ull << 20, nullptr},
       }) {
    Json args = {{"path", at(c.file)}, {"truncate", c.truncate}};
    if (!c.max_bytes.is_null()) args["maxBytes"] = c.max_bytes;
    if (!c.details.is_null()) {
      auto e = fails("local_fs_read", args);
      EXPECT_EQ(e["code"], "ETOOLARGE") << args;
      EXPECT_EQ(e["details"], c.details) << args;
      continue;
    }
    auto r = ok("local_fs_read", args);
    EXPECT_EQ(r["bytes"], c.bytes) << args;
    EXPECT_EQ(r["truncated"], c.truncated) << args;
    EXPECT_EQ(r["totalSize"], c.total) << args;
    auto got = *base64_decode_strict(r["base64"].get<std::string>());
    // The length has to match before the content is compared with a prefix of that length.
    ASSERT_EQ(got.size(), c.bytes) << args;
    if (c.file == "hello") EXPECT_EQ(got, std::string("hello").substr(0, c.bytes));
    // Compared as a bool so that a failure does not print megabytes of binary data.
    if (c.file == "exact" || c.file == "over") EXPECT_TRUE(got == big.substr(0, c.bytes)) << args;
  }
  // Larger than its stat: the read finds it.
  auto grown = fails("local_fs_read", {{"path", "/proc/self/status"}, {"maxBytes", 10}});
  // Files under /proc report a size of 0, so a check of the stat alone would let this one through.
  // The size 11 is the limit plus one, not the real length.
  EXPECT_EQ(grown["details"], (Json{{"maxBytes", 10}, {"size", 11}}));

  put("target", "via link");
  ::chmod(at("target").c_str(), 0640);
  fs::create_symlink(at("target"), at("link"));
  auto via = ok("local_fs_read", {{"path", at("link")}});
  EXPECT_EQ(*base64_decode_strict(via["base64"].get<std::string>()), "via link");
  // The mode is the target's; a stat of the link itself would describe the link.
  EXPECT_EQ(via["mode"], 0640);
  // The path is the home folder, which the guard for changes would refuse. Reading has no such
  // guard, so the answer is that it is a directory.
  EXPECT_EQ(fails("local_fs_read", {{"path", at("") + "/"}}), error("EISDIR", dir_.path().string() + " is a directory"));
}

}  // namespace
}  // namespace otl::files
