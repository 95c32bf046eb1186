#pragma once
// The local file commands as the page calls them: the program's App set up on a temporary
// data directory, a temporary working directory that is also HOME, and each command through
// the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../app/app_test_support.hpp"
#include "otl/core/json.hpp"

namespace otl::files::testing {

namespace fs = std::filesystem;
using json::Json;

inline Json error(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

class LocalCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app::setup_app(app_, test::shell_for(data_.path())).ok()); }

  test::Settled call(const std::string& command, const Json& args) {
    auto c = test::invoke(app_, command, args.dump());
    EXPECT_TRUE(c.handled);
    return c.settled;
  }
  // A call that must succeed; answers its result.
  Json ok(const std::string& command, const Json& args) {
    auto s = call(command, args);
    EXPECT_TRUE(s.resolved) << command << " " << args.dump().substr(0, 200) << " -> " << s.text;
    return Json::parse(s.text);
  }
  // A call that must fail; answers the error object.
  Json fails(const std::string& command, const Json& args) {
    auto s = call(command, args);
    EXPECT_FALSE(s.resolved) << command << " " << args.dump().substr(0, 200) << " -> " << s.text.substr(0, 300);
    return Json::parse(s.text);
  }

  std::string at(const std::string& rel) const { return (dir_.path() / rel).string(); }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  std::string content(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Every name in the directory, so a test can tell that no temporary name was left behind.
  std::set<std::string> names(const std::string& rel = "") const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(at(rel))) out.insert(e.path().filename().string());
    return out;
  }

  test::TempDir data_;
  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  app::App app_;
};

}  // namespace otl::files::testing
