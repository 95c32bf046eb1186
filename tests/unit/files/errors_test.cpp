// The coded file texts and the two mappers, fed with the texts the file code really builds.
#include <gtest/gtest.h>

#include <cerrno>

#include "otl/files/errors.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {
namespace {

using json::Json;

// One row of a mapper table: the error text that goes in, and the code, message and details that
// must come out. Empty details mean that the mapper attaches none at all, which is different from
// an empty JSON object.
struct Mapped {
  std::string text;
  std::string code;
  std::string message;
  std::optional<Json> details;
};

// Compares all three parts even after a mismatch, and names the side and the input text, since
// many rows share one loop.
void expect_mapped(const AppError& e, const Mapped& want, const char* side) {
  EXPECT_EQ(e.code, want.code) << side << ": " << want.text;
  EXPECT_EQ(e.message, want.message) << side << ": " << want.text;
  EXPECT_EQ(e.details, want.details) << side << ": " << want.text;
}

// Builds the error of a server's status reply: the number selects the wording, and the text is
// what the server said.
ssh::Error status(std::uint32_t code, std::string server_text) {
  return ssh::make_error(ssh::ErrorKind::sftp, std::move(server_text), code);
}

TEST(FileErrors, SftpFailuresReadInTheWordsTheMappersLookFor) {
  // The first half comes from status number 3 and the second from the server, so the words appear
  // twice when the server uses the same ones. An unknown number such as 42 is printed as it is.
  EXPECT_EQ(sftp_error_description(status(3, "Permission denied")), "Permission denied: Permission denied");
  EXPECT_EQ(sftp_error_description(status(4, "Failure")), "Failure: Failure");
  EXPECT_EQ(sftp_error_description(status(8, "nope")), "Operation unsupported: nope");
  EXPECT_EQ(sftp_error_description(status(42, "odd")), "Status 42: odd");
  EXPECT_EQ(sftp_error_description(ssh::make_error(ssh::ErrorKind::closed, "SFTP channel closed")),
            "I/O: SFTP channel closed");
  // For a timeout or a protocol error the error's own text is dropped and a fixed wording stands
  // alone.
  EXPECT_EQ(sftp_error_description(ssh::make_error(ssh::ErrorKind::timeout, "whatever")), "Timeout");
  EXPECT_EQ(sftp_error_description(ssh::make_error(ssh::ErrorKind::protocol, "SFTP: short")), "Unexpected packet");

  // Status 2 gets a coded ENOENT text without the server's words. Status 3 gets no code in front,
  // so a mapper can recognise it only by the words "Permission denied".
  EXPECT_EQ(sftp_status_error("stat", "/srv/a.txt", status(2, "No such file")),
            "ENOENT: /srv/a.txt: no such file or directory (stat)");
  EXPECT_EQ(sftp_status_error("open", "/srv/a.txt", status(3, "Permission denied")),
            "SFTP open failed for /srv/a.txt: Permission denied: Permission denied");
}

TEST(FileErrors, BothMappersByCodeAndWording) {
  const std::string too_large = format_too_large_error(9000000, 8388608, "file exceeds the read limit");
  EXPECT_EQ(too_large, "ETOOLARGE: size=9000000 maxBytes=8388608 (file exceeds the read limit)");
  // The arguments are entries, depth, removed and partial; the limits 50000 and 64 are added by
  // the function itself. Here 50001 entries are one over the limit while the depth is well within
  // it.
  const std::string tree = remote_tree_limit_error(50001, 1, 0, false);
  const std::string tree_message =
      "entries=50001 maxEntries=50000 depth=1 maxDepth=64 removed=0 partial=false (directory tree exceeds the "
      "entry/depth limit)";
  const Json too_large_details = {{"maxBytes", 8388608}, {"size", 9000000}};
  const Json tree_details = {{"depth", 1},      {"entries", 50001}, {"maxDepth", 64},
                             {"maxEntries", 50000}, {"partial", false}, {"removed", 0}};
  // These three texts are built by the real functions, so a change of wording there shows up here
  // as a wrong mapping. The substr calls in the tables cut off the code with its colon and blank:
  // 11 characters for ETOOLARGE and ECONFLICT, 8 for ENOENT.
  const std::string denied = sftp_status_error("open", "/srv/a", status(3, "Permission denied"));
  const std::string conflict = remote_conflict_error(1000, std::nullopt);
  const std::string local_missing = local_io_error("open", "/srv/a", ENOENT);

  // Remote side.
  for (const auto& want : std::vector<Mapped>{
           {sftp_status_error("stat", "/srv/a.txt", status(2, "x")), "ENOENT",
            "/srv/a.txt: no such file or directory (stat)", std::nullopt},
           {too_large, "ETOOLARGE", too_large.substr(11), too_large_details},
           {"ETOOLARGE: the file is big", "ETOOLARGE", "the file is big", std::nullopt},
           {tree, "ETREELIMIT", tree_message, tree_details},
           {"ETREELIMIT: entries=1 maxEntries=2 depth=3 maxDepth=4 partial=true", "ETREELIMIT",
            "entries=1 maxEntries=2 depth=3 maxDepth=4 partial=true", std::nullopt},  // no removed=
           {"EINVAL: Refusing to modify the remote root", "EINVAL", "Refusing to modify the remote root", std::nullopt},
           {"EEXIST: /a already exists", "EEXIST", "/a already exists", std::nullopt},
           {"validation: bad", "validation", "bad", std::nullopt},
           {denied, "EACCES", denied, std::nullopt},
           {"SSH connection not found", "not_found", "SSH connection not found", std::nullopt},
           {"Path must not be empty", "sftp", "Path must not be empty", std::nullopt},
           {conflict, "sftp", conflict, std::nullopt},  // a code outside the remote list: by wording
           {"EACCES: no entry", "sftp", "EACCES: no entry", std::nullopt},
           {"EACCES: Permission denied here", "EACCES", "EACCES: Permission denied here", std::nullopt},
           {"ENOENT: ", "sftp", "ENOENT: ", std::nullopt},                       // no message: no split
           {"E NOENT: gone", "sftp", "E NOENT: gone", std::nullopt},             // blank in the code
           {"E\xC2\xA0NOENT: gone", "sftp", "E\xC2\xA0NOENT: gone", std::nullopt},  // Unicode blank
           {"SFTP list failed for /x: I/O: SFTP channel closed", "sftp",
            "SFTP list failed for /x: I/O: SFTP channel closed", std::nullopt},
       }) {
    // A listed code before the colon is split off, and the rest becomes the message. Otherwise the
    // wording decides and the message keeps the whole text: "EACCES: Permission denied here" is
    // EACCES with its prefix still in place, while "EACCES: no entry" ends up as sftp. Limit texts
    // whose numbers can't all be read keep their code but lose the details.
    expect_mapped(map_file_error(want.text), want, "remote");
  }

  // Local side: no wording tests, EACCES and ECONFLICT keep their codes.
  for (const auto& want : std::vector<Mapped>{
           {local_missing, "ENOENT", local_missing.substr(8), std::nullopt},
           {"EACCES: no entry", "EACCES", "no entry", std::nullopt},
           {conflict, "ECONFLICT", conflict.substr(11), std::nullopt},
           {local_too_large_error(10, 5, "file exceeds the read limit"), "ETOOLARGE",
            "size=10 maxBytes=5 (file exceeds the read limit)", Json{{"maxBytes", 5}, {"size", 10}}},
           {tree, "ETREELIMIT", tree_message, tree_details},
           {"localfs: disk on fire", "localfs", "disk on fire", std::nullopt},
           {"ENOENT: ", "localfs", "ENOENT: ", std::nullopt},
           {"Permission denied somewhere", "localfs", "Permission denied somewhere", std::nullopt},
           {"sftp: remote words", "localfs", "sftp: remote words", std::nullopt},
       }) {
    // Without a split the answer is localfs with the whole text, even for "Permission denied
    // somewhere", which the remote mapper would call EACCES. The prefix sftp is not a local code,
    // so it stays part of the message.
    expect_mapped(map_local_fs_error(want.text), want, "local");
  }
}

TEST(FileErrors, SftpWriteReadsItsOwnTexts) {
  const std::string conflict = remote_conflict_error(1700000000000, 1700000001000);
  EXPECT_EQ(conflict,
            "ECONFLICT: remote file changed since it was opened (expected mtime 1700000000000 ms, actual "
            "1700000001000 ms)");
  // Unlike map_file_error, which files the conflict text under sftp, the write mapper splits off
  // ECONFLICT, so a caller can tell a changed file from other failures.
  auto e = map_sftp_write_error(conflict);
  EXPECT_EQ(e.code, "ECONFLICT");
  EXPECT_EQ(e.message, conflict.substr(11));
  EXPECT_EQ(map_sftp_write_error("SSH connection not found").code, "not_found");
  EXPECT_EQ(map_sftp_write_error("SFTP write failed: Permission denied: Permission denied").code, "EACCES");
  // This size refusal carries no ETOOLARGE prefix, so it gets the general code and no size
  // details.
  EXPECT_EQ(map_sftp_write_error("SFTP write payload exceeds the 8388608-byte limit").code, "sftp");
  EXPECT_EQ(map_sftp_write_error("Invalid base64 payload: invalid length 2 (not a multiple of 4)").code, "sftp");
}

TEST(FileErrors, LocalIoTextsByKind) {
  struct Case {
    int errnum;
    std::string code;
  };
  // Several errno values share a code: EPERM reads as EACCES and ENOTDIR as EINVAL. Those without
  // a code of their own, here EIO and ENOSPC, become localfs.
  for (const auto& c : std::vector<Case>{{ENOENT, "ENOENT"},
                                         {EACCES, "EACCES"},
                                         {EPERM, "EACCES"},
                                         {EEXIST, "EEXIST"},
                                         {ENOTDIR, "EINVAL"},
                                         {EISDIR, "EISDIR"},
                                         {ENOTEMPTY, "ENOTEMPTY"},
                                         {EINVAL, "EINVAL"},
                                         {EIO, "localfs"},
                                         {ENOSPC, "localfs"}}) {
    auto text = local_io_error("open", "/srv/a", c.errnum);
    // Only the two ends are compared, which leaves the system's description in the middle free to
    // differ between platforms.
    EXPECT_TRUE(text.starts_with(c.code + ": open failed for /srv/a: ")) << text;
    EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(c.errnum) + ")")) << text;
    // The built text goes back through the mapper and must give the same code, which ties the
    // writer and the reader of these texts together.
    EXPECT_EQ(map_local_fs_error(text).code, c.code) << text;
  }
  // A move across devices has fixed words and no "(os error ...)" ending, so it stands outside the
  // table.
  EXPECT_EQ(local_io_error("rename", "/srv/a", EXDEV),
            "EINVAL: rename failed for /srv/a: cross-device move is not supported");
  // The invalid byte 0xFF becomes the three-byte replacement character. The part before it has 29
  // bytes, so 32 bytes end exactly after the replacement.
  EXPECT_EQ(local_io_error("open", "/srv/\xff.txt", ENOENT).substr(0, 32), "ENOENT: open failed for /srv/\xEF\xBF\xBD");
}

TEST(FileErrors, DetailReadersTakeTheirNumbersFromTheTokens) {
  // The last token of a key decides; digits are taken from between the non-digits at the ends.
  auto d = parse_too_large_details("size=1 maxBytes=(7) size=\"12\",");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 12u);
  EXPECT_EQ(d->max_bytes, 7u);
  EXPECT_FALSE(parse_too_large_details("size=1 maxBytes=2 size=x"));  // the last size fails
  EXPECT_FALSE(parse_too_large_details("size=1a2 maxBytes=2"));       // inner non-digit
  EXPECT_FALSE(parse_too_large_details("size=18446744073709551616 maxBytes=2"));  // overflow
  EXPECT_TRUE(parse_too_large_details("size=18446744073709551615 maxBytes=2"));
  EXPECT_FALSE(parse_too_large_details("size=1"));

  // The key must match the whole name before the equals sign, so maxEntries and entriesX don't
  // count as entries. An unreadable earlier token does no harm when a good one follows: entries=x
  // and then entries=3 gives 3.
  EXPECT_EQ(parse_number_after_key("maxEntries=5 entries=x entries=3", "entries"), 3u);
  EXPECT_EQ(parse_number_after_key("maxEntries=5", "entries"), std::nullopt);
  EXPECT_EQ(parse_number_after_key("entries= entries=9", "entries"), 9u);
  EXPECT_EQ(parse_number_after_key("entriesX=1", "entries"), std::nullopt);

  // Reads back what the remote side writes, so the token names on both sides must stay the same.
  auto t = parse_tree_limit_details(remote_tree_limit_error(12, 65, 7, true));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entries, 12u);
  EXPECT_EQ(t->depth, 65u);
  EXPECT_EQ(t->removed, 7u);
  EXPECT_EQ(t->max_entries, 50000u);
  EXPECT_EQ(t->max_depth, 64u);
  EXPECT_TRUE(t->partial);
  // A partial value other than true, here truex, reads as false and does not fail the whole text,
  // whereas a missing removed= does.
  auto not_partial = parse_tree_limit_details("entries=1 maxEntries=2 depth=3 maxDepth=4 removed=0 partial=truex");
  ASSERT_TRUE(not_partial);
  EXPECT_FALSE(not_partial->partial);
}

}  // namespace
}  // namespace otl::files
