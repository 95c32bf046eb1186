/*
 * Runs the transfer commands through the dispatcher and compares the JSON they settle with. One
 * test leaves the station slot unfilled and expects the same error from each command; the other
 * puts a station over a temporary directory into the slot, changes its settings and reads them
 * back through both the getter and the snapshot.
 */
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "otl/transfer/station.hpp"

namespace otl {
namespace {

using test::invoke;

// Serves rejected calls too, since their error text is also JSON.
json::Json answer(const test::Call& call) { return json::Json::parse(call.settled.text); }

TEST(TransferCommands, WithoutAStationEveryCommandSaysSo) {
  app::App app;
  app.manage(std::make_shared<app::AppState>());
  const json::Json expected = {{"code", "internal"}, {"message", "Transfer station is not initialized"}};
  for (const char* name : {"transfer_snapshot", "transfer_settings_get"}) {
    auto call = invoke(app, name);
    EXPECT_FALSE(call.settled.resolved) << name;
    EXPECT_EQ(answer(call), expected) << name;
  }
  // The arguments are valid, so the missing station is what rejects the call.
  auto set = invoke(app, "transfer_settings_set", R"({"quotaBytes":5})");
  EXPECT_FALSE(set.settled.resolved);
  EXPECT_EQ(answer(set), expected);
}

TEST(TransferCommands, SettingsRoundTripThroughTheDispatcher) {
  test::TempDir data;
  app::App app;
  auto state = std::make_shared<app::AppState>();
  {
    // The slot stays locked only inside this block; the commands below need it themselves.
    auto slot = state->transfer_station.lock();
    ASSERT_TRUE(slot);
    **slot = std::make_shared<transfer::TransferStation>(data.path(), transfer::start_transfer_station(data.path()));
  }
  app.manage(state);

  // Zero is the edge of the allowed range and is refused.
  auto zero = invoke(app, "transfer_settings_set", R"({"quotaBytes":0})");
  EXPECT_FALSE(zero.settled.resolved);
  EXPECT_EQ(answer(zero), (json::Json{{"code", "EINVAL"}, {"message", "Quota must be greater than zero"}}));

  auto set = invoke(app, "transfer_settings_set", R"({"stationDir":null,"quotaBytes":4096})");
  ASSERT_TRUE(set.settled.resolved) << set.settled.text;
  EXPECT_EQ(answer(set)["quotaBytes"], 4096);
  auto get = invoke(app, "transfer_settings_get");
  EXPECT_EQ(answer(get), answer(set));

  auto snapshot = invoke(app, "transfer_snapshot");
  ASSERT_TRUE(snapshot.settled.resolved);
  auto s = answer(snapshot);
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["settings"], answer(set));
  EXPECT_TRUE(s["jobs"].empty());
}

}  // namespace
}  // namespace otl
