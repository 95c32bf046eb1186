// Preview of the user's configuration file under a temporary HOME.
#include <sys/stat.h>

#include "otl/sshconfig/ssh_config.hpp"
#include "temp_home.hpp"

namespace otl::sshconfig {
namespace {

using Preview = testing::TempHome;

TEST_F(Preview, FixtureFileMatchesExpectedJson) {
  use_fixture_home();
  const auto want = json::OrderedJson::parse(expected("preview.json"));
  EXPECT_EQ(ssh_config_preview().dump(2), want.dump(2));
}

TEST_F(Preview, MissingFileIsAnEmptyPreview) {
  const auto got = ssh_config_preview();
  EXPECT_EQ(got.dump(), json::OrderedJson::parse(R"({"path":")" + (home_ / ".ssh/config").string() +
                                                 R"(","exists":false,"warnings":[],"hosts":[]})")
                            .dump());
}

TEST_F(Preview, FileThatIsNotUtf8ReadsAsEmpty) {
  std::filesystem::create_directories(home_ / ".ssh");
  std::ofstream(home_ / ".ssh/config") << "Host ok\nInclude x\n\xFF\xFE\n";
  const auto got = ssh_config_preview();
  EXPECT_TRUE(got["exists"].get<bool>());
  EXPECT_TRUE(got["warnings"].empty());
  EXPECT_TRUE(got["hosts"].empty());
}

// A FIFO, a device or a directory at ~/.ssh/config answers at once with no hosts and a
// warning that names the path; a file over the bound is refused the same way.
TEST_F(Preview, ConfigThatIsNoRegularFileIsRefusedAtOnce) {
  const auto path = home_ / ".ssh/config";
  std::filesystem::create_directories(home_ / ".ssh");
  auto expect_refused = [&](const std::string& why) {
    const auto got = ssh_config_preview();
    EXPECT_TRUE(got["exists"].get<bool>());
    EXPECT_TRUE(got["hosts"].empty());
    EXPECT_EQ(got["warnings"], json::OrderedJson::array({"Could not read " + path.string() + ": " + why}));
  };
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  expect_refused("not a regular file");
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  expect_refused("not a regular file");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  expect_refused("not a regular file");
  std::filesystem::remove(path);
  {
    std::ofstream big(path);
    big << "Host big\n";
    big << std::string((4u << 20), '#');
  }
  expect_refused("larger than 4 MiB");
}

TEST_F(Preview, UserProfileWinsOverHome) {
  const auto other = root_ / "profile";
  std::filesystem::create_directories(other / ".ssh");
  std::ofstream(other / ".ssh/config") << "Host from-profile\n  IdentityFile ~/k\n";
  setenv("USERPROFILE", other.c_str(), 1);
  const auto got = ssh_config_preview();
  unsetenv("USERPROFILE");
  EXPECT_EQ(got["path"], (other / ".ssh/config").string());
  ASSERT_EQ(got["hosts"].size(), 1u);
  EXPECT_EQ(got["hosts"][0]["name"], "from-profile");
  EXPECT_EQ(got["hosts"][0]["authType"], "key");
}

}  // namespace
}  // namespace otl::sshconfig

namespace otl::sshconfig {
namespace {

// Every alias jumps through every other: resolving each path would take exponential time.
// Expansion stops at a bound far past what a save accepts, so the save still refuses it.
TEST(ProxyJumpResolution, DenselyLinkedFileStopsPastTheHopLimit) {
  const int n = 24;
  std::string all, text;
  for (int i = 0; i < n; ++i) all += (i ? "," : "") + std::string("h") + std::to_string(i);
  for (int i = 0; i < n; ++i) text += "Host h" + std::to_string(i) + "\n  ProxyJump " + all + "\n";
  const auto file = parse_ssh_config_text(text);
  for (int i = 0; i < n; ++i) {
    std::set<std::string> path;
    const auto host = resolve_ssh_config_host(file, "h" + std::to_string(i), path);
    EXPECT_GT(host.jumps.size(), 4u) << i;
    EXPECT_LE(host.jumps.size(), 17u) << i;
  }
}

}  // namespace
}  // namespace otl::sshconfig
