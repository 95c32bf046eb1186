#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "otl/core/fs.hpp"

using namespace otl;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/otl-core-XXXXXX";
    path = mkdtemp(tmpl);
  }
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
  EXPECT_EQ(failure->step, AtomicStep::rename);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST(ReadFile, TellsMissingFromOtherErrors) {
  TempDir dir;
  ReadFileError e;
  EXPECT_FALSE(read_file(dir.path / "missing", &e).has_value());
  EXPECT_TRUE(e.not_found);
  EXPECT_FALSE(read_file(dir.path, &e).has_value());  // reading a directory
  EXPECT_FALSE(e.not_found);
}
