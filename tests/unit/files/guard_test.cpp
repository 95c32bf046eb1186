// The argument checks and guards of the remote commands: each refusal has its own text and
// comes before the session look-up, so it reads the same without a live session.
#include <gtest/gtest.h>

#include "../app/app_test_support.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {
namespace {

using json::Json;

TEST(RemoteGuards, PathCheckAndMutationGuard) {
  struct Case {
    std::string path;
    std::optional<std::string> refusal;  // nothing: the path passes unchanged
  };
  const std::string root = "EINVAL: Refusing to modify the remote root";
  const std::string dots = "EINVAL: Refusing to modify a path that contains a '..' component";
  // The root is recognised after blank and "." components are dropped, so "//" and "/./" count as
  // "/", and a lone "~" is refused in the same way. Only a whole ".." component is refused:
  // "/srv/a..b" passes. The NUL row needs its explicit length 8, or the string would end at
  // "/srv/a".
  for (const auto& c : std::vector<Case>{
           {"", "Path must not be empty"},
           {" \t", "Path must not be empty"},
           {"\xE3\x80\x80", "Path must not be empty"},  // ideographic space
           {std::string("/srv/a\0b", 8), "EINVAL: Path must not contain a NUL byte"},
           {"/", root},
           {".", root},
           {"//", root},
           {"/./", root},
           {"~", root},
           {"/~", root},
           {"~/", root},
           {"./~", root},
           {"/tmp/../etc", dots},
           {"..", dots},
           {"a/./..", dots},
           {"/srv/a..b", std::nullopt},
           {"~/x", std::nullopt},
           {"/srv//a/", std::nullopt},
           {"a", std::nullopt},
       }) {
    auto guarded = guard_remote_mutation(c.path);
    if (c.refusal) {
      ASSERT_FALSE(guarded.ok()) << c.path;
      EXPECT_EQ(guarded.error(), *c.refusal) << c.path;
    } else {
      ASSERT_TRUE(guarded.ok()) << c.path << ": " << guarded.error();
      // An accepted path comes back as given: "/srv//a/" keeps its double and trailing slashes.
      EXPECT_EQ(*guarded, c.path);
    }
  }
  EXPECT_TRUE(check_remote_path("/").ok()) << "the plain check refuses only blank and NUL";
}

// Runs the commands by name through a complete app whose shell is built on a temporary directory.
class RemoteGuardCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app::setup_app(app_, test::shell_for(dir_.path())).ok()); }
  // The command must be known and must end in a rejection, whose text is itself JSON; the parsed
  // object is returned so that a test can compare code and message together.
  Json rejected(const std::string& command, const Json& args) {
    auto call = test::invoke(app_, command, args.dump());
    EXPECT_TRUE(call.handled);
    EXPECT_FALSE(call.settled.resolved) << command << " " << call.settled.text;
    return Json::parse(call.settled.text);
  }
  // Declared before the app because members are destroyed in reverse order: the directory outlives
  // the app that uses it.
  test::TempDir dir_;
  app::App app_;
};

TEST_F(RemoteGuardCommands, RefuseBeforeLookingForTheSession) {
  // No session has this id, so a command that looked for the session first would answer not_found,
  // and each other code below shows that a check came earlier.
  const Json none = "conn-absent";
  auto error = [](const char* code, const std::string& message) { return Json{{"code", code}, {"message", message}}; };
  EXPECT_EQ(rejected("sftp_remove", {{"connectionId", none}, {"path", "/"}}),
            error("EINVAL", "Refusing to modify the remote root"));
  EXPECT_EQ(rejected("sftp_remove", {{"connectionId", none}, {"path", ""}}), error("sftp", "Path must not be empty"));
  EXPECT_EQ(rejected("sftp_remove", {{"connectionId", none}, {"path", "/tmp/../etc"}, {"recursive", true}}),
            error("EINVAL", "Refusing to modify a path that contains a '..' component"));
  EXPECT_EQ(rejected("sftp_rename", {{"connectionId", none}, {"oldPath", "/srv/a"}, {"newPath", "~"}}),
            error("EINVAL", "Refusing to modify the remote root"));
  // The doubled and trailing slashes are ignored for the comparison, so the target is /srv/x, the
  // parent of the source. The message still quotes both paths as they were given.
  EXPECT_EQ(rejected("sftp_rename", {{"connectionId", none}, {"oldPath", "/srv/x/a.txt"}, {"newPath", "/srv//x/"}}),
            error("EINVAL", "Refusing to rename /srv/x/a.txt to /srv//x/: one path lies inside the other"));
  EXPECT_EQ(rejected("sftp_rename", {{"connectionId", none}, {"oldPath", "/srv/a"}, {"newPath", "/srv/./a/"}}),
            error("EINVAL", "Refusing to rename /srv/a onto itself (/srv/./a/ names the same object)"));
  EXPECT_EQ(rejected("sftp_mkdir", {{"connectionId", none}, {"path", " "}}), error("sftp", "Path must not be empty"));
  EXPECT_EQ(rejected("sftp_write", {{"connectionId", none}, {"path", "/srv/a"}, {"base64", "QQ"}}),
            error("sftp", "Invalid base64 payload: invalid length 2 (not a multiple of 4)"));
  // The limit of 8388608 bytes encodes to 2796203 groups of four, or 11184812 characters; this is
  // one more. That length is no multiple of 4 either, so getting the limit message shows that the
  // size is checked before decoding.
  EXPECT_EQ(rejected("sftp_write", {{"connectionId", none}, {"path", "/srv/a"}, {"base64", std::string(11184813, 'A')}}),
            error("sftp", "SFTP write payload exceeds the 8388608-byte limit"));
  // Past the checks, the missing session answers.
  EXPECT_EQ(rejected("sftp_remove", {{"connectionId", none}, {"path", "/srv/a"}}),
            error("not_found", "SSH connection not found"));
  // Listing lets an empty path through to the session look-up, where sftp_remove refuses it.
  EXPECT_EQ(rejected("sftp_list", {{"connectionId", none}, {"path", ""}}),
            error("not_found", "SSH connection not found"));
}

}  // namespace
}  // namespace otl::files
