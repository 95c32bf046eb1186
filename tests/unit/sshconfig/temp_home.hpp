/*
 * Points HOME at a fresh directory for each test, so lookups of ~/.ssh/config meet only what the
 * test put there. A derived SetUp must call the base one before using root_ or home_. The home
 * starts empty, and fixtures are copied in on request. Expected JSON is filled with the same
 * temporary path, so it can be compared with real output.
 */
#pragma once
// A temporary HOME holding a copy of the fixture home, with a fixed user name.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace otl::sshconfig::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into this array, so it has to be writable.
    char tmpl[] = "/tmp/otl-sshconfig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    unsetenv("USERPROFILE");
    unsetenv("USERNAME");
    setenv("HOME", home_.c_str(), 1);
    setenv("USER", "tester", 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void use_fixture_home() {
    std::filesystem::copy(std::filesystem::path(OTL_SSHCONFIG_FIXTURES) / "home", home_,
                          std::filesystem::copy_options::recursive);
  }
  // An expected JSON fixture with @HOME@ standing for the temporary home.
  std::string expected(const char* name) const {
    std::string text = read_text(std::filesystem::path(OTL_SSHCONFIG_FIXTURES) / name);
    replace_all(text, "@HOME@", home_.string());
    return text;
  }

  std::filesystem::path root_;
  std::filesystem::path home_;
};

}  // namespace otl::sshconfig::testing
