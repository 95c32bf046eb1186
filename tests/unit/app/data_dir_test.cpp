/*
 * Checks which directory the program picks for its data: an explicit option first, then
 * OTL_DATA_DIR, then an absolute XDG_DATA_HOME, then HOME. Each case sets the environment through
 * ScopedEnv and asks the resolvers again, so the answers must follow the variables as they are at
 * the time of the call. The directories mostly do not exist, as resolving needs only their names.
 */
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "otl/app/app.hpp"
#include "otl/platform/data_dir.hpp"

namespace otl {
namespace {

using test::ScopedEnv;

TEST(DataDir, ResolutionOrder) {
  test::TempDir dir;
  auto home = dir.path() / "home";
  ScopedEnv h("HOME", home.string());
  ScopedEnv o("OTL_DATA_DIR", std::nullopt);
  struct Case {
    std::optional<std::string> xdg;
    std::filesystem::path expected;
  };
  // Unset, empty and relative values of XDG_DATA_HOME all lead to the fallback under HOME; only an
  // absolute path is used, with the identifier appended.
  const Case cases[] = {
      {std::nullopt, home / ".local/share/com.ostrel.vantle"},
      {"", home / ".local/share/com.ostrel.vantle"},
      {"relative/data", home / ".local/share/com.ostrel.vantle"},
      {(dir.path() / "xdg").string(), dir.path() / "xdg/com.ostrel.vantle"},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    auto r = platform::resolve_data_dir();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected) << c.xdg.value_or("<unset>");
  }
  {
    // The override is taken as the data directory itself, with no identifier appended.
    ScopedEnv set("OTL_DATA_DIR", (dir.path() / "override").string());
    EXPECT_EQ(*platform::resolve_data_dir(), dir.path() / "override");
    EXPECT_EQ(platform::apply_data_dir_override("/elsewhere"), dir.path() / "override");
    // An explicit option wins over the variable.
    EXPECT_EQ(*platform::resolve_data_dir(dir.path() / "option"), dir.path() / "option");
  }
  ScopedEnv empty("OTL_DATA_DIR", "");
  // An empty variable counts as unset, so the caller's own path comes back.
  EXPECT_EQ(platform::apply_data_dir_override("/elsewhere"), "/elsewhere");
}

// The desktop program's agent side, its setup and the daemon read the variable one way: blank
// is unset and blanks around a path are not part of it.
TEST(DataDir, OverrideIsTrimmedTheSameWayEverywhere) {
  test::TempDir dir;
  ScopedEnv h("HOME", dir.path().string());
  ScopedEnv x("XDG_DATA_HOME", std::nullopt);
  const auto fallback = dir.path() / ".local/share/com.ostrel.vantle";
  // The blank inside the name must survive: only blanks around the path are trimmed.
  const auto chosen = dir.path() / "data dir";
  struct Case {
    std::optional<std::string> value;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {" \t\n ", fallback},
      {"  " + chosen.string() + "\t\n", chosen},
      {chosen.string(), chosen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv o("OTL_DATA_DIR", c.value);
    auto agent = app::resolve_agent_data_dir();
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_EQ(*agent, c.expected);
    EXPECT_EQ(*platform::resolve_data_dir(), c.expected);
    EXPECT_EQ(platform::apply_data_dir_override(fallback), c.expected);
  }
  // A blank HOME is no home: the user database answers instead.
  ScopedEnv blank_home("HOME", "  ");
  ScopedEnv o("OTL_DATA_DIR", std::nullopt);
  auto r = platform::resolve_app_data_dir();
  ASSERT_TRUE(r) << r.error();
  // The user database's home is not known here, so only the tail is checked, and then that the
  // blank HOME did not become the start of the path.
  EXPECT_NE(r->string().find("/.local/share/com.ostrel.vantle"), std::string::npos);
  EXPECT_NE(r->string().rfind("  ", 0), 0u);
}

TEST(DataDir, CanonicalFormOrAsGiven) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The temporary directory may itself lie behind a link, so the expected path is made canonical
  // as well.
  auto real = std::filesystem::canonical(dir.path() / "real");
  EXPECT_EQ(platform::canonicalize_data_dir(dir.path() / "link" / "." ), real);
  // A path that does not exist cannot be made canonical and comes back unchanged.
  EXPECT_EQ(platform::canonicalize_data_dir(dir.path() / "missing"), dir.path() / "missing");
}

}  // namespace
}  // namespace otl
