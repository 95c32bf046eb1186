/*
 * Checks how a command's error text is split into a code and a message by its leading word, with
 * no details attached.
 */
#include <gtest/gtest.h>

#include "otl/app/approval_commands.hpp"

namespace otl {
namespace {

TEST(ApprovalErrorCode, CodesTheCommandsTexts) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  };
  // A prefix counts only with its colon, a blank and some text after it: "EINVAL:no blank" and
  // "EINVAL: " both stay whole as internal. A recognised prefix is cut off, while ENOENT found
  // further in changes the code and leaves the message untouched.
  const Case cases[] = {
      {"EINVAL: Invalid approval id", "validation", "Invalid approval id"},
      {"validation: bad", "validation", "bad"},
      {"ENOENT: Approval apr-1-2 is no longer pending", "not_found", "Approval apr-1-2 is no longer pending"},
      {"not_found: gone", "not_found", "gone"},
      // Any other text stays whole; a mention of ENOENT anywhere still means absence.
      {"EIO: disk", "internal", "EIO: disk"},
      {"Could not read approvals /d: No such file", "internal", "Could not read approvals /d: No such file"},
      {"Could not commit: ENOENT", "not_found", "Could not commit: ENOENT"},
      {"EINVAL:no blank", "internal", "EINVAL:no blank"},
      {"EINVAL: ", "internal", "EINVAL: "},
  };
  for (const auto& c : cases) {
    auto e = app::approval_error_code(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_FALSE(e.details.has_value()) << c.text;
  }
}

}  // namespace
}  // namespace otl
