/*
 * Runs the cache file name cleaner and the entry id check over tables of input and expected
 * output. The cleaner's rules build on one another: the last path component is taken, unfit
 * characters are replaced, the ends are trimmed, and the length is held to 120 characters. The
 * last cleaner test feeds results back in, because a name that changed on a second pass would no
 * longer match the file stored under it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "otl/transfer/paths.hpp"

namespace otl::transfer {
namespace {

// Repeats a byte string, so 130 copies of a two-byte letter are 260 bytes but 130 characters. A
// count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NameCase {
  std::string input;
  std::string expected;
};

TEST(SanitizeCacheFileName, MakesSafeNames) {
  // Where nothing is left after the last separator or after trimming, the answer is "file". The
  // literal "no\xc2\xa0" "break" is split because a hex escape takes in each hex digit that
  // follows, and the b would become part of it.
  const NameCase cases[] = {
      {"docs/report.pdf", "report.pdf"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"a:b*c?d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"tab\there\x7f", "tab_here_"},
      {"next\xc2\x85line", "next_line"},         // U+0085 is a control character
      {"no\xc2\xa0" "break", "no\xc2\xa0" "break"},  // U+00A0 is not
      {"\xe3\x80\x80 name.txt. . \xe3\x80\x80", "name.txt"},  // Unicode blanks trimmed too
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"dir/", "file"},
      {"...", "file"},
      {"\xff.txt", "\xef\xbf\xbd.txt"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Lpt9 .log", "_Lpt9 .log"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"COM0", "COM0"},
      {"CONSOLE.txt", "CONSOLE.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_cache_file_name(c.input), c.expected) << c.input;
}

TEST(SanitizeCacheFileName, HoldsLengthInCharactersKeepingShortExtensions) {
  // A kept extension counts towards the 120: ".txt" leaves 116 characters for the stem. With its
  // dot, an extension of 39 letters is 40 bytes and is kept whole (80 + 40), while one of 40
  // letters is cut like ordinary text (100 + 1 + 19).
  const NameCase cases[] = {
      {repeat("a", 120), repeat("a", 120)},
      {repeat("a", 130), repeat("a", 120)},
      {repeat("a", 125) + ".txt", repeat("a", 116) + ".txt"},
      // Characters, not bytes: 130 two-byte letters keep 120 of them.
      {repeat("\xc3\xa9", 130), repeat("\xc3\xa9", 120)},
      // The extension gives up its characters, limited by its bytes.
      {repeat("a", 130) + ".\xc3\xa9\xc3\xa9\xc3\xa9", repeat("a", 116) + ".\xc3\xa9\xc3\xa9\xc3\xa9"},
      {repeat("a", 130) + "." + repeat("b", 39), repeat("a", 80) + "." + repeat("b", 39)},
      {repeat("a", 100) + "." + repeat("b", 40), repeat("a", 100) + "." + repeat("b", 19)},
      // Trailing dots and blanks of the shortened rest go.
      {repeat("a", 115) + " . " + repeat("c", 10) + ".txt", repeat("a", 115) + ".txt"},
      {repeat(".", 117) + repeat("x", 10) + ".txt", "file.txt"},
  };
  for (const auto& c : cases) {
    const auto got = sanitize_cache_file_name(c.input);
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// A staged entry's name is the cleaner's output, and the index is cleaned again at every
// start: a second pass must change nothing, whatever blank the cut lands next to.
TEST(SanitizeCacheFileName, ItsOutputIsAFixedPoint) {
  // The tab and U+0085 are control characters and turn into underscores; the other blanks stay in
  // the name and have to be trimmed where the cut exposes them.
  const std::string blanks[] = {" ",            "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x83", "\xe2\x80\xa8",
                                "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xc2\x85",     "\t"};
  std::vector<std::string> names;
  for (const auto& b : blanks) {
    // The blank is character 120, the last one the cut keeps, so trimming has to follow the cut.
    names.push_back(repeat("a", 119) + b + "tail");
    names.push_back(repeat("a", 118) + b + b + "tail");
    names.push_back(repeat("a", 117) + "." + b + "." + b + "tail");
    names.push_back(repeat("a", 110) + b + "." + repeat("c", 20) + ".txt");
    names.push_back(repeat("a", 112) + b + "tail.txt");
    names.push_back("name." + b + ".");
    names.push_back(b + "name" + b);
    // The full stem is no device name, but cut to 116 characters and trimmed of its blanks it
    // becomes CON. The device name rule must therefore hold for the shortened name, or the second
    // pass would add the underscore.
    names.push_back("CON" + repeat(b, 120) + "x.txt");
  }
  for (const auto& name : names) {
    const auto once = sanitize_cache_file_name(name);
    EXPECT_EQ(sanitize_cache_file_name(once), once) << name;
    EXPECT_FALSE(once.empty()) << name;
  }
  EXPECT_EQ(sanitize_cache_file_name(repeat("a", 119) + "\xc2\xa0" + "tail"), repeat("a", 119));
  EXPECT_EQ(sanitize_cache_file_name("name.\xc2\xa0."), "name");
}

TEST(StationEntryId, AcceptsOnlyTheStationsOwnForm) {
  // The whole string must match "entry-", digits, a dash, digits. Since an id is used to build the
  // entry's directory path, a separator or a trailing part is refused, as are 21 digits in a row
  // and digits outside ASCII.
  const std::pair<std::string, bool> cases[] = {
      {"entry-1765843200000-1", true},
      {"entry-0-12", true},
      {"../..", false},
      {"entry-1-2/../..", false},
      {"entry-1-", false},
      {"entry--1", false},
      {"entry-1-2-3", false},
      {"job-1-2", false},
      {"", false},
      {"entry-1-" + repeat("9", 21), false},
      {"entry-1-\xd9\xa1", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_station_entry_id(id), ok) << id;
}

}  // namespace
}  // namespace otl::transfer
