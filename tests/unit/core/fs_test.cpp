/*
 * Tries atomic writes and the two file readers on real files in a throwaway directory. A write
 * returns an empty optional on success and otherwise the step that failed, hence the ASSERT_FALSE
 * around writes that must work. The readers return the text, or nothing plus a filled error
 * object. Each test makes its own directory, so none depends on files of another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "otl/core/fs.hpp"

using namespace otl;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/otl-core-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Also runs when an ASSERT leaves the test early, so a failed test removes its files too.
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(AtomicWrite, WritesWithModeAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir.path / "a.json";
  ASSERT_FALSE(write_file_atomic(target, "one").has_value());
  ASSERT_FALSE(write_file_atomic(target, "two", {.mode = 0600}).has_value());
  ReadFileError e;
  EXPECT_EQ(read_file(target, &e).value_or(""), "two");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(AtomicWrite, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  auto target = dir.path / "index.json";
  fs::create_directory(target);  // a directory in the way makes the rename fail, even for root
  fs::create_directory(target / "child");
  auto failure = write_file_atomic(target, "new");
  ASSERT_TRUE(failure.has_value());
  // Failing at the rename means the temporary had already been written, so its absence below shows
  // that it was removed.
  EXPECT_EQ(failure->step, AtomicStep::rename);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

// Exclusive: a name already taken (a link above all) is neither followed, replaced nor removed,
// and the target is untouched; a free name is written and renamed as usual.
TEST(AtomicWrite, ExclusiveTemporaryLeavesATakenNameAlone) {
  TempDir dir;
  auto target = dir.path / "decision.json";
  auto temp = dir.path / ".decision.json.tmp";
  auto elsewhere = dir.path / "elsewhere";
  ASSERT_FALSE(write_file_atomic(target, "old").has_value());
  ASSERT_FALSE(write_file_atomic(elsewhere, "theirs").has_value());
  // The link points at a real file, so a write that followed it would overwrite "theirs".
  fs::create_symlink(elsewhere, temp);
  AtomicWriteOptions options;
  options.temp_path = temp;
  options.sync_directory = false;
  options.exclusive = true;
  auto failure = write_file_atomic(target, "new", options);
  ASSERT_TRUE(failure.has_value());
  // Refused while opening, before any content is written.
  EXPECT_EQ(failure->step, AtomicStep::open);
  EXPECT_TRUE(fs::is_symlink(temp));
  ReadFileError e;
  EXPECT_EQ(read_file(elsewhere, &e).value_or(""), "theirs");
  EXPECT_EQ(read_file(target, &e).value_or(""), "old");

  // With the name free, the same exclusive write succeeds, which ties the failure above to the
  // taken name.
  fs::remove(temp);
  options.sync_file = false;
  ASSERT_FALSE(write_file_atomic(target, "new", options).has_value());
  EXPECT_EQ(read_file(target, &e).value_or(""), "new");
  EXPECT_FALSE(fs::exists(temp));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The options set no mode, so this pins the default.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReadFile, TellsMissingFromOtherErrors) {
  TempDir dir;
  ReadFileError e;
  EXPECT_FALSE(read_file(dir.path / "missing", &e).has_value());
  EXPECT_TRUE(e.not_found);
  // Reuses the error object, so this call must also reset the not_found left true by the one
  // before.
  EXPECT_FALSE(read_file(dir.path, &e).has_value());  // reading a directory
  EXPECT_FALSE(e.not_found);
}

// Only regular files are read, links followed; the bound holds while reading. A FIFO with no
// writer and a device that never ends are refused without blocking or growing.
TEST(BoundedRead, RegularFilesOnlyWithinTheBound) {
  TempDir dir;
  const auto file = dir.path / "k";
  ASSERT_FALSE(write_file_atomic(file, std::string(100, 'x')).has_value());
  const auto link = dir.path / "k.link";
  fs::create_symlink(file, link);
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto zero_link = dir.path / "zero";
  fs::create_symlink("/dev/zero", zero_link);
  using Kind = BoundedReadError::Kind;
  struct Case {
    fs::path path;
    std::uint64_t limit;
    // Empty means the read must succeed. The file has 100 bytes: a limit of 100 returns them all,
    // a limit of 99 gives too_large and no partial text.
    std::optional<Kind> failure;
  };
  const Case cases[] = {
      {file, 100, std::nullopt},   {link, 100, std::nullopt},   {file, 99, Kind::too_large},
      {"/dev/zero", 1u << 20, Kind::not_regular}, {zero_link, 1u << 20, Kind::not_regular},
      {fifo, 1u << 20, Kind::not_regular},        {dir.path, 1u << 20, Kind::not_regular},
      {dir.path / "missing", 10, Kind::not_found},
  };
  for (const auto& c : cases) {
    BoundedReadError error;
    auto text = read_regular_file(c.path, c.limit, &error);
    if (!c.failure) {
      ASSERT_TRUE(text) << c.path;
      EXPECT_EQ(*text, std::string(100, 'x'));
    } else {
      EXPECT_FALSE(text) << c.path;
      EXPECT_EQ(error.kind, *c.failure) << c.path;
    }
  }
}
