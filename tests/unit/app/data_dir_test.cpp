#include <gtest/gtest.h>

#include "app_test_support.hpp"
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
    ScopedEnv set("OTL_DATA_DIR", (dir.path() / "override").string());
    EXPECT_EQ(*platform::resolve_data_dir(), dir.path() / "override");
    EXPECT_EQ(platform::apply_data_dir_override("/elsewhere"), dir.path() / "override");
    // An explicit option wins over the variable.
    EXPECT_EQ(*platform::resolve_data_dir(dir.path() / "option"), dir.path() / "option");
  }
  ScopedEnv empty("OTL_DATA_DIR", "");
  EXPECT_EQ(platform::apply_data_dir_override("/elsewhere"), "/elsewhere");
}

TEST(DataDir, CanonicalFormOrAsGiven) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto real = std::filesystem::canonical(dir.path() / "real");
  EXPECT_EQ(platform::canonicalize_data_dir(dir.path() / "link" / "." ), real);
  EXPECT_EQ(platform::canonicalize_data_dir(dir.path() / "missing"), dir.path() / "missing");
}

}  // namespace
}  // namespace otl
