// The records in their JSON form, their builders and the listing order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "otl/core/text.hpp"
#include "otl/files/records.hpp"

namespace otl::files {
namespace {

ssh::SftpEntry entry(std::string name, std::uint32_t type, std::uint64_t size = 0) {
  ssh::SftpEntry e;
  e.filename = std::move(name);
  e.attrs.permissions = type | 0644;
  e.attrs.size = size;
  return e;
}

std::vector<std::string> names(const std::vector<DirEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(FileRecords, FromSftpAttributes) {
  ssh::SftpAttributes none;
  EXPECT_EQ(to_ordered_json(file_stat_from_sftp_attrs(std::nullopt, none)).dump(),
            R"({"path":null,"isDir":false,"size":0,"mtime":null,"mode":null})");
  ssh::SftpAttributes file;
  file.permissions = 0100644;
  file.size = 5;
  file.mtime = 4000000000u;  // past 2038: computed in 64 bits
  EXPECT_EQ(to_ordered_json(file_stat_from_sftp_attrs("/srv/a", file)).dump(),
            R"({"path":"/srv/a","isDir":false,"size":5,"mtime":4000000000000,"mode":33188})");
  ssh::SftpAttributes dir;
  dir.permissions = 040755;
  EXPECT_TRUE(file_stat_from_sftp_attrs(std::nullopt, dir).is_dir);
  ssh::SftpAttributes link;
  link.permissions = 0120777;
  EXPECT_FALSE(file_stat_from_sftp_attrs(std::nullopt, link).is_dir);

  auto e = dir_entry_from_sftp("/srv", entry("l", 0120000, 9));
  EXPECT_EQ(to_ordered_json(e).dump(), R"({"name":"l","path":"/srv/l","isDir":false,"isSymlink":true,"len":9})");
  // A listing is an array of entries, empty or not.
  EXPECT_EQ(json::ordered_value(std::vector<DirEntry>{e}).dump(),
            R"([{"name":"l","path":"/srv/l","isDir":false,"isSymlink":true,"len":9}])");
  EXPECT_EQ(json::ordered_value(std::vector<DirEntry>{}).dump(), "[]");
  EXPECT_EQ(dir_entry_from_sftp("/", entry("a", 0100000)).path, "/a");
  EXPECT_EQ(dir_entry_from_sftp("", entry("a", 0100000)).path, "a");
  EXPECT_EQ(dir_entry_from_sftp("/srv/", entry("d", 0040000)).path, "/srv/d");
  EXPECT_TRUE(dir_entry_from_sftp("/srv/", entry("d", 0040000)).is_dir);
  ssh::SftpEntry bare;
  bare.filename = "x";
  auto plain = dir_entry_from_sftp("/", bare);
  EXPECT_FALSE(plain.is_dir || plain.is_symlink);
  EXPECT_EQ(plain.len, 0u);
}

TEST(FileRecords, FromLocalMetadata) {
  struct ::stat meta {};
  meta.st_mode = S_IFREG | 04755;
  meta.st_size = 12;
  meta.st_mtim.tv_sec = 1700000000;
  meta.st_mtim.tv_nsec = 123999999;
  EXPECT_EQ(to_ordered_json(file_stat_from_metadata("/a", meta)).dump(),
            R"({"path":"/a","isDir":false,"size":12,"mtime":1700000000123,"mode":2541})");
  meta.st_mode = S_IFDIR | 0700;
  meta.st_mtim.tv_sec = -5;
  auto before_epoch = file_stat_from_metadata(std::nullopt, meta);
  EXPECT_TRUE(before_epoch.is_dir);
  EXPECT_EQ(before_epoch.mode, 0700u);
  EXPECT_EQ(before_epoch.mtime, std::nullopt);
}

TEST(FileRecords, SmallResultsAndDetails) {
  EXPECT_EQ(to_ordered_json(PathResult{"/a"}).dump(), R"({"path":"/a"})");
  EXPECT_EQ(to_ordered_json(RemoveResult{"/a", true}).dump(), R"({"path":"/a","removed":true})");
  EXPECT_EQ(to_ordered_json(RenameResult{"/a", "/b"}).dump(), R"({"oldPath":"/a","newPath":"/b"})");
  FileReadResult r{3, 10, true, "YWJj", 1000, 33188};
  EXPECT_EQ(to_ordered_json(r).dump(),
            R"({"bytes":3,"totalSize":10,"truncated":true,"base64":"YWJj","mtime":1000,"mode":33188})");
  EXPECT_EQ(to_json_text(r), to_ordered_json(r).dump());
  FileReadResult bare{0, 0, false, "", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(bare), to_ordered_json(bare).dump());
  EXPECT_EQ(to_json_text(bare), R"({"bytes":0,"totalSize":0,"truncated":false,"base64":"","mtime":null,"mode":null})");
  EXPECT_EQ(to_json(TreeLimitDetails{65, 3, 64, 50000, true, 2}).dump(),
            R"({"depth":65,"entries":3,"maxDepth":64,"maxEntries":50000,"partial":true,"removed":2})");
}

// The answer made while the content arrives is the text of the whole record, whether the read
// ends with the stat's counts or the file changed in between (the head is then written again,
// longer or shorter than the one written first).
TEST(FileRecords, ReadAnswerMadeInPiecesIsTheWholeRecordsText) {
  struct Case {
    std::uint64_t stat_size;  // what the stat said
    std::uint64_t limit;
    std::uint64_t read;  // the bytes that arrived (at most one past the limit)
    bool truncate;
  };
  std::string content(1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 37 + 11);
  for (const Case& c : std::initializer_list<Case>{
           {100, 500, 100, false},     // as the stat said
           {0, 500, 0, false},         // empty
           {900, 500, 501, true},      // larger than the limit, cut
           {5, 999, 640, false},       // grew after the stat: a longer head
           {640, 999, 7, false},       // shrank: a shorter head
           {0, 100, 101, true},        // a kernel file: size 0, content past the limit
           {9999999999, 700, 701, true},  // a size wider than the answer's bytes
       }) {
    const std::uint64_t bytes = std::min(c.read, c.limit);
    FileReadResult whole{bytes, std::max(c.stat_size, bytes), c.read > c.limit,
                         base64_encode(std::string_view(content).substr(0, bytes)), 1700000000123, 0100644};
    FileStat meta;
    meta.mtime = whole.mtime;
    meta.mode = whole.mode;
    ReadAnswer answer(c.stat_size, c.limit);
    // Pieces of uneven sizes, as a server's replies or a file's reads come.
    for (std::uint64_t at = 0, step = 1; at < bytes; at += step, step = step * 3 + 1)
      answer.append(std::string_view(content).substr(at, std::min(step, bytes - at)));
    EXPECT_EQ(std::move(answer).finish(whole.bytes, whole.total_size, whole.truncated, meta), to_json_text(whole))
        << c.stat_size << " " << c.limit << " " << c.read;
  }
  ReadAnswer bare(0, 10);
  EXPECT_EQ(std::move(bare).finish(0, 0, false, FileStat{}),
            R"({"bytes":0,"totalSize":0,"truncated":false,"base64":"","mtime":null,"mode":null})");
}

TEST(FileRecords, ListingOrder) {
  // Directories first; then the fully lower-cased names byte by byte; then the names as they are.
  std::vector<DirEntry> list;
  for (auto& e : {entry("Zeta", 0100000), entry("b.txt", 0100000), entry("a", 0040000), entry("alpha", 0100000),
                  entry("A", 0040000), entry("link-to-dir", 0120000)}) {
    list.push_back(dir_entry_from_sftp("/srv", e));
  }
  sort_dir_entries(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"A", "a", "alpha", "b.txt", "link-to-dir", "Zeta"}));

  // Full lower-casing: "Ä" and "Σ" sort by their lower forms, not after every ASCII letter;
  // "İ" lower-cases to "i" and a combining dot, so it sorts before "j".
  std::vector<DirEntry> words;
  for (const char* n : {"zz", "\xC3\x84pfel", "j", "\xC4\xB0stanbul", "\xC3\xA4" "b", "\xCE\xA3igma", "ab"}) {
    words.push_back(dir_entry_from_sftp("/", entry(n, 0100000)));
  }
  sort_dir_entries(words);
  EXPECT_EQ(names(words), (std::vector<std::string>{"ab", "\xC4\xB0stanbul", "j", "zz", "\xC3\xA4" "b",
                                                    "\xC3\x84pfel", "\xCE\xA3igma"}));
  // The pairwise form agrees with the sort.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end(), compare_dir_entries));
  EXPECT_TRUE(compare_dir_entries(words[0], words[1]));
  EXPECT_FALSE(compare_dir_entries(words[1], words[0]));
  // A shorter name that is a prefix of a longer one comes first; equal entries keep their order.
  std::vector<DirEntry> prefix{dir_entry_from_sftp("/", entry("abc", 0100000)),
                               dir_entry_from_sftp("/", entry("ab", 0100000))};
  sort_dir_entries(prefix);
  EXPECT_EQ(names(prefix), (std::vector<std::string>{"ab", "abc"}));
}

}  // namespace
}  // namespace otl::files
