/*
 * Checks how plain error text turns into a code and a message. Text of the form "CODE: message" is
 * split at the first separator; other text gets its code from its words, from rows supplied by the
 * caller, or from a fallback. The resulting errors are also checked in their JSON form. The tests
 * share no state, and table rows print their text on failure.
 */
#include <gtest/gtest.h>

#include "otl/core/error.hpp"
#include "otl/core/error_map.hpp"

using namespace otl;

TEST(SplitCodedError, Table) {
  struct Case {
    const char* text;
    bool coded;
    const char* code;
    const char* message;
  } cases[] = {
      {"EINVAL: Transfer station directory must not be empty", true, "EINVAL",
       "Transfer station directory must not be empty"},
      {"Could not read file: denied", false, "", ""},  // blank in the code part
      {": message", false, "", ""},                    // empty code
      {"EINVAL: ", false, "", ""},                     // empty message
      {"EINVAL:message", false, "", ""},               // colon without blank
      {"no separator here", false, "", ""},
      {"a: b: c", true, "a", "b: c"},                  // only the first separates
      {"E\xC2\xA0X: m", false, "", ""},                // U+00A0 in the code
      {"E\xE3\x80\x80X: m", false, "", ""},            // U+3000 in the code
      {"E\tX: m", false, "", ""},
  };
  for (const auto& c : cases) {
    auto split = split_coded_error(c.text);
    EXPECT_EQ(split.has_value(), c.coded) << c.text;
    // A wrong has_value is already reported above. This guard keeps an empty result from being
    // dereferenced and skips the unused columns of uncoded rows.
    if (split && c.coded) {
      EXPECT_EQ(split->code, c.code);
      EXPECT_EQ(split->message, c.message);
    }
  }
}

// Whatever the code, the message stays the whole input text and no details are set. A prefix such
// as "Jump host 1 (a:22): " does not hide the words that decide.
TEST(ClassifySessionError, Table) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"Jump host 1 (a:22): SSH authentication failed: denied", "authentication"},
      {"Port must be between 1 and 65535", "validation"},
      {"SSH connection timed out after 20 seconds", "ETIMEDOUT"},
      {"SSH host key changed; connection rejected (stored credential was not replaced)", "host_key"},
      {"Host key must not be empty", "host_key"},  // rule 1 wins over every later rule
      {"Name is required", "validation"},
      {"hop must not point at the target", "validation"},
      {"Something else went wrong", "internal"},
      {"AUTHENTICATION", "internal"},  // case-sensitive
  };
  for (const auto& c : cases) {
    auto e = classify_session_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_FALSE(e.details.has_value());
  }
}

// Members come out in alphabetical order, so details lands between code and message, and it is
// left out altogether when there is none.
TEST(CommandError, SerializedMembersInKeyOrder) {
  EXPECT_EQ(serialize_command_error(make_command_error("EINVAL", "bad")).dump(),
            R"({"code":"EINVAL","message":"bad"})");
  EXPECT_EQ(serialize_command_error(make_detailed_command_error("ETOOLARGE", "big", {{"limit", 5}})).dump(),
            R"({"code":"ETOOLARGE","details":{"limit":5},"message":"big"})");
  EXPECT_EQ(make_internal_error("x").code, "internal");
}

// The second argument is only a fallback: it is used for "plain words" and ignored when the text
// brings its own code.
TEST(CommandError, CodedTextKeepsItsCode) {
  auto e = error_from_coded("ENOENT: gone", "internal");
  EXPECT_EQ(e.code, "ENOENT");
  EXPECT_EQ(e.message, "gone");
  EXPECT_EQ(error_from_coded("plain words", "sftp").code, "sftp");
}

// Only a matching code row strips the prefix. "EIO: gone away" has no row for EIO, so its words
// are tried next: "gone" gives not_found, and the message keeps "EIO: ".
TEST(MapError, RowsDecideByCodeAndTheRestKeepsItsWholeText) {
  constexpr CodeRow codes[] = {{"EINVAL", "validation"}, {"not_found", "not_found"}};
  constexpr UncodedRow uncoded[] = {{"denied", "EACCES"}, {"gone", "not_found"}};
  const ErrorMap map{codes, uncoded, "sftp"};
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  } cases[] = {
      {"EINVAL: bad port", "validation", "bad port"},  // a row may rename the code
      {"not_found: denied here", "not_found", "denied here"},  // a code row wins over words
      {"EACCES: no entry", "sftp", "EACCES: no entry"},  // a code without a row: whole text
      {"EIO: gone away", "not_found", "EIO: gone away"},
      {"open denied, then gone", "EACCES", "open denied, then gone"},  // first uncoded row wins
      {"EINVAL: ", "sftp", "EINVAL: "},  // no message: not coded
      {"E INVAL: bad", "sftp", "E INVAL: bad"},
      {"plain words", "sftp", "plain words"},
  };
  for (const auto& c : cases) {
    auto e = map_error(c.text, map);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_FALSE(e.details.has_value()) << c.text;
  }
  // Without word rows the same "denied" drops to the fallback, here "internal".
  EXPECT_EQ(map_error("denied", {codes, {}, "internal"}).code, "internal");
}

// Stricter than splitting: "nonsense: ..." has the right form, yet yields no code because the word
// is not a known one.
TEST(MapError, CodeOfACodedText) {
  EXPECT_EQ(error_code_of("not_found: Tunnel not found"), "not_found");
  EXPECT_EQ(error_code_of("ENOENT: gone"), "ENOENT");
  EXPECT_FALSE(error_code_of("nonsense: a code outside the list"));
  EXPECT_FALSE(error_code_of("Tunnel not found"));
  EXPECT_FALSE(error_code_of("not_found: "));
}
