/*
 * Drives the settings commands of a fully set-up application by name, with JSON arguments, and
 * compares the exact reply text. Each test then looks at what the command left behind: the value
 * read back, the configuration file, or the autostart entry. Data and configuration directories
 * both lie in a temporary directory, so set-up must run after the environment variables have been
 * changed. A refused or failed change must leave no stored value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_test_support.hpp"
#include "otl/core/fs.hpp"
#include "otl/platform/login_item.hpp"

namespace otl {
namespace {

using test::invoke;

// Member order matters: the directory comes first because the configuration path is built from it,
// and the application comes last so that it is destroyed before the environment settings and the
// directory.
class SettingsSet : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<app::App>();
    auto r = app::setup_app(*app_, test::shell_for(dir_.path() / "data"));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  test::Call set(const json::Json& key, const json::Json& value) {
    return invoke(*app_, "settings_set", json::Json{{"key", key}, {"value", value}}.dump());
  }
  // The default is a string that these tests never store, so a setting that was never written can
  // be told from one stored as false.
  json::Json stored(const std::string& key) {
    auto r = invoke(*app_, "settings_get", json::Json{{"key", key}, {"default", "<absent>"}}.dump());
    return json::Json::parse(r.settled.text);
  }
  std::filesystem::path entry() const {
    return dir_.path() / "config" / "autostart" / "com.ostrel.vantle.autostart.desktop";
  }

  test::TempDir dir_;
  test::ScopedEnv data_dir_{"OTL_DATA_DIR", std::nullopt};
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  std::unique_ptr<app::App> app_;
};

TEST_F(SettingsSet, StoresAndAnswersTheValue) {
  // The keys go in as b, a and come back as a, b: replies are compact JSON with sorted keys.
  json::Json value = {{"b", 1}, {"a", {true, nullptr}}};
  auto r = set("theme", value);
  ASSERT_TRUE(r.settled.resolved) << r.settled.text;
  EXPECT_EQ(r.settled.text, R"({"a":[true,null],"b":1})");
  EXPECT_EQ(stored("theme"), value);
  auto on_disk = read_file(dir_.path() / "data" / "config.json", nullptr);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_NE(on_disk->find("\"theme\""), std::string::npos);
}

TEST_F(SettingsSet, RefusalsAndFailures) {
  EXPECT_EQ(set("colour", 1).settled.text, R"({"code":"internal","message":"Setting is not allowed: colour"})");
  // The string "true" is not accepted in place of the boolean, and the checks below show that the
  // refusal comes before anything is stored or installed.
  EXPECT_EQ(set("autoStart", "true").settled.text,
            R"({"code":"internal","message":"autoStart must be a boolean"})");
  EXPECT_EQ(stored("autoStart"), "<absent>");
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // A missing free-form value is the call-form refusal, not a command error.
  auto missing = invoke(*app_, "settings_set", R"({"key":"theme"})");
  // The reply is a bare JSON string, not an object with code and message, so it is parsed before
  // the comparison.
  EXPECT_EQ(json::Json::parse(missing.settled.text),
            "invalid args `value` for command `settings_set`: command settings_set missing required key value");
}

TEST_F(SettingsSet, AutoStartInstallsAndRemovesTheLoginItem) {
  auto on = set("autoStart", true);
  ASSERT_TRUE(on.settled.resolved) << on.settled.text;
  EXPECT_EQ(stored("autoStart"), true);
  auto text = read_file(entry(), nullptr);
  ASSERT_TRUE(text.has_value());
  // The expected line is built with the platform's own helpers, so the test does not depend on
  // where its binary lies or how the path is quoted.
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_NE(text->find("Exec=" + platform::login_item_exec(exe->string()) + "\n"), std::string::npos) << *text;
  // A leftover temporary file would mean that the entry was not moved into place.
  EXPECT_FALSE(std::filesystem::exists(entry().string() + ".tmp"));

  ASSERT_TRUE(set("autoStart", false).settled.resolved);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(stored("autoStart"), false);
  // Turning it off again with no entry is fine.
  EXPECT_TRUE(set("autoStart", false).settled.resolved);
}

// With both variables gone there is no place to derive the entry's path from. Turning the setting
// off fails just like turning it on, and neither attempt is stored.
TEST_F(SettingsSet, AutoStartWithoutAHome) {
  test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv no_home("HOME", std::nullopt);
  for (bool value : {true, false}) {
    EXPECT_EQ(set("autoStart", value).settled.text,
              R"({"code":"internal","message":"Could not resolve the home directory for auto-start"})");
  }
  EXPECT_EQ(stored("autoStart"), "<absent>");
}

TEST_F(SettingsSet, AFailedInstallStoresNothing) {
  // The autostart directory's place is taken by a file.
  std::filesystem::create_directories(dir_.path() / "config");
  // write_file_atomic returns an error when it fails, so the negation means that the blocking file
  // was written.
  ASSERT_TRUE(!write_file_atomic(dir_.path() / "config" / "autostart", "x"));
  auto r = set("autoStart", true);
  auto error = json::Json::parse(r.settled.text);
  EXPECT_EQ(error["code"], "internal");
  // Searching backwards from position 0 makes this a prefix test. The system's own reason follows
  // the colon and is left open.
  EXPECT_EQ(error["message"].get<std::string>().rfind(
                "Could not create autostart directory " + (dir_.path() / "config" / "autostart").string() + ": ", 0),
            0u)
      << error.dump();
  EXPECT_EQ(stored("autoStart"), "<absent>");
}

}  // namespace
}  // namespace otl
