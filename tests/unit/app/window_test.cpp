/*
 * Runs the window commands against a test window that records its size, flags and calls, with an
 * app set up over a temporary directory. The tests compare the settled JSON with the window's
 * state and, for the pin, with the stored setting. Mini mode is remembered between calls, so the
 * order of entering, changing the pin and leaving decides the outcome.
 */
#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace otl {
namespace {

using test::invoke;

class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<app::App>();
    auto r = app::setup_app(*app_, test::shell_for(dir_.path()));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Passes window_ as it is at that moment, so a test can set it to null to act without a main
  // window.
  test::Call call(const std::string& name, const std::string& body = "{}") {
    return invoke(*app_, name, body, window_);
  }
  json::Json stored(const std::string& key) {
    // The default is a string no test stores, which tells a missing key from a stored false.
    auto r = invoke(*app_, "settings_get", json::Json{{"key", key}, {"default", "<absent>"}}.dump());
    return json::Json::parse(r.settled.text);
  }

  test::TempDir dir_;
  // With no override in the environment, the directory handed to shell_for is the one that counts.
  test::ScopedEnv data_dir_{"OTL_DATA_DIR", std::nullopt};
  std::unique_ptr<app::App> app_;
  std::shared_ptr<test::TestWindow> window_ = std::make_shared<test::TestWindow>();
};

TEST_F(WindowCommands, EnteringTwiceThenLeavingRestoresTheFirstSize) {
  // This size must be saved on the first entry only. At the second one the window is already 360
  // by 540, and saving that would lose 1400 by 900.
  window_->size = {1400, 900};
  auto first = call("window_set_mini", R"({"mini":true,"pinned":true})");
  ASSERT_TRUE(first.settled.resolved) << first.settled.text;
  EXPECT_EQ(first.settled.text, R"({"mini":true,"pinned":true})");
  EXPECT_EQ(window_->size.width, 360u);
  EXPECT_EQ(window_->size.height, 540u);
  EXPECT_TRUE(window_->on_top);
  EXPECT_TRUE(window_->mini_constraints);

  // Changing the pin while mini keeps the size to restore.
  auto again = call("window_set_mini", R"({"mini":true,"pinned":false})");
  EXPECT_EQ(again.settled.text, R"({"mini":true,"pinned":false})");
  EXPECT_FALSE(window_->on_top);
  EXPECT_EQ(stored("miniPinned"), false);

  auto leave = call("window_set_mini", R"({"mini":false,"pinned":true})");
  EXPECT_EQ(leave.settled.text, R"({"mini":false,"pinned":true})");
  EXPECT_EQ(window_->size.width, 1400u);
  EXPECT_EQ(window_->size.height, 900u);
  EXPECT_FALSE(window_->on_top) << "leaving turns always-on-top off whatever the pin says";
  EXPECT_FALSE(window_->mini_constraints);
  // Each of the three calls centres the window once, both entries and the leave.
  EXPECT_EQ(window_->centered, 3);
  EXPECT_EQ(stored("miniPinned"), true);
  // The pin is a preference kept apart from the window's flag: it reads true here although the
  // window is no longer on top.
  EXPECT_EQ(call("window_state").settled.text, R"({"mini":false,"pinned":true})");
}

TEST_F(WindowCommands, LeavingWithoutEnteringKeepsTheSize) {
  // Nothing was saved by an earlier entry, so leaving has no size to restore, yet it still clears
  // always-on-top and centres.
  window_->size = {1000, 700};
  window_->on_top = true;
  auto leave = call("window_set_mini", R"({"mini":false,"pinned":false})");
  ASSERT_TRUE(leave.settled.resolved) << leave.settled.text;
  EXPECT_EQ(window_->size.width, 1000u);
  EXPECT_FALSE(window_->on_top);
  EXPECT_EQ(window_->centered, 1);
  EXPECT_EQ(call("window_state").settled.text, R"({"mini":false,"pinned":false})");
}

TEST_F(WindowCommands, PinIsRememberedForTheNextStart) {
  ASSERT_TRUE(call("window_set_mini", R"({"mini":true,"pinned":false})").settled.resolved);
  // A second app over the same directory stands for a restart. The pin reads true when nothing is
  // stored, so false here must come from the saved setting; mini itself is not carried over.
  app::App next;
  ASSERT_TRUE(app::setup_app(next, test::shell_for(dir_.path())).ok());
  EXPECT_EQ(invoke(next, "window_state").settled.text, R"({"mini":false,"pinned":false})");
}

TEST_F(WindowCommands, ButtonsAndMaximizeToggle) {
  EXPECT_EQ(call("window_toggle_maximize").settled.text, "null");
  EXPECT_TRUE(window_->maximized);
  EXPECT_EQ(call("window_toggle_maximize").settled.text, "null");
  EXPECT_FALSE(window_->maximized);
  EXPECT_EQ(call("window_minimize").settled.text, "null");
  EXPECT_TRUE(window_->minimized);
  EXPECT_EQ(call("window_close").settled.text, "null");
  EXPECT_TRUE(window_->closed);
}

TEST_F(WindowCommands, WithoutTheMainWindow) {
  window_ = nullptr;
  for (const char* name : {"window_set_mini", "window_minimize", "window_toggle_maximize", "window_close"}) {
    auto r = call(name, R"({"mini":true,"pinned":true})");
    EXPECT_EQ(r.settled.text, R"({"code":"internal","message":"Main window is unavailable"})") << name;
  }
  // Reading the state needs no window, so it still resolves.
  EXPECT_TRUE(call("window_state").settled.resolved);
}

TEST_F(WindowCommands, AFailingWindowStepStopsTheSequence) {
  // Resizing comes before this step, which is why the mini width is in place after the failure.
  window_->fail_on = "set_always_on_top";
  auto r = call("window_set_mini", R"({"mini":true,"pinned":true})");
  EXPECT_EQ(r.settled.text, R"({"code":"internal","message":"window refused set_always_on_top"})");
  // The steps before it stay done; the later ones (centre, flags, setting) never ran.
  EXPECT_EQ(window_->size.width, 360u);
  EXPECT_EQ(window_->centered, 0);
  EXPECT_EQ(call("window_state").settled.text, R"({"mini":false,"pinned":true})");
  EXPECT_EQ(stored("miniPinned"), "<absent>");
}

TEST_F(WindowCommands, BadArgumentsChangeNothing) {
  auto r = call("window_set_mini", R"({"mini":true,"pinned":"yes"})");
  EXPECT_FALSE(r.settled.resolved);
  // The arguments are checked as a whole before the window is touched, so the valid mini value has
  // no effect either.
  EXPECT_TRUE(window_->calls.empty());
}

}  // namespace
}  // namespace otl
