#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "otl/terminal/local.hpp"
#include "otl/test/support.hpp"

namespace otl::terminal {
namespace {

TEST(LocalShell, ChoiceFallsBackFromANonExecutableShell) {
  otl::test::support::TempDir dir;
  auto plain = (dir / "plain").string();
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* env;
    const char* account;
    std::string want;
  };
  const Case cases[] = {
      {"/bin/sh", "/bin/false", "/bin/sh"},
      {plain.c_str(), "/bin/sh", "/bin/sh"},
      {plain.c_str(), plain.c_str(), "/bin/sh"},
      {nullptr, "/bin/true", "/bin/true"},
      {"", nullptr, "/bin/sh"},
      {dir.path().c_str(), nullptr, "/bin/sh"},  // a directory is not a shell
  };
  for (const auto& c : cases) EXPECT_EQ(choose_local_shell(c.env, c.account), c.want) << (c.env ? c.env : "(unset)");
}

TEST(LocalShell, NameDropsLeadingHyphens) {
  EXPECT_EQ(local_shell_name("/bin/zsh"), "zsh");
  EXPECT_EQ(local_shell_name("/opt/---"), "sh");
  EXPECT_EQ(local_shell_name("/opt/-bash"), "bash");
}

TEST(LocalShell, PathGetsTheProgramDirectoryOnlyBesideOtl) {
  otl::test::support::TempDir with, without;
  std::ofstream(with / "otl") << "";
  auto value = [](const std::vector<std::string>& env, const std::string& key) -> std::optional<std::string> {
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(key + "="); });
    if (it == env.end()) return std::nullopt;
    return it->substr(key.size() + 1);
  };
  const std::vector<std::string> base = {"PATH=/usr/bin", "TERM=dumb", "A=1"};
  auto env = local_shell_environment(base, with.path().string(), "/bin/zsh");
  EXPECT_EQ(value(env, "PATH"), with.path().string() + ":/usr/bin");
  EXPECT_EQ(value(env, "TERM"), "xterm-256color");
  EXPECT_EQ(value(env, "SHELL"), "/bin/zsh");  // filled in when missing
  EXPECT_EQ(value(env, "A"), "1");
  EXPECT_EQ(value(local_shell_environment(base, without.path().string(), nullptr), "PATH"), "/usr/bin");
  EXPECT_EQ(value(local_shell_environment({"PATH="}, with.path().string(), nullptr), "PATH"), with.path().string());
  EXPECT_EQ(value(local_shell_environment({}, with.path().string(), nullptr), "PATH"), with.path().string());
  EXPECT_EQ(value(local_shell_environment({"SHELL=/bin/ksh"}, "", "/bin/zsh"), "SHELL"), "/bin/ksh");
}

}  // namespace
}  // namespace otl::terminal
