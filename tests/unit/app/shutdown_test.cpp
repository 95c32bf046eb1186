#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "otl/core/fs.hpp"

namespace otl {
namespace {

struct RecordingTerminal : app::OpenLocalTerminal {
  std::vector<std::pair<std::string, bool>> closes;
  void close(std::string_view message, bool wait) override { closes.emplace_back(std::string(message), wait); }
};

struct Counters {
  int bridge_stops = 0;
  int station_shutdowns = 0;
};

std::unique_ptr<app::App> app_with(Counters& c) {
  app::CommandRegistry registry;
  registry.lifecycle.stop_in_process_bridge = [&c] { ++c.bridge_stops; };
  registry.lifecycle.shut_down_transfer_station = [&c](app::AppState&) { ++c.station_shutdowns; };
  return std::make_unique<app::App>(std::move(registry));
}

TEST(Shutdown, WithoutStateOnlyTheBridgeStops) {
  Counters c;
  auto app = app_with(c);
  app::handle_run_event(*app, RunEvent::exit);
  EXPECT_EQ(c.bridge_stops, 1);
  EXPECT_EQ(c.station_shutdowns, 0);
}

TEST(Shutdown, OnlyExitAndTheMainWindowsDestructionCount) {
  Counters c;
  auto app = app_with(c);
  app->manage(std::make_shared<app::AppState>());
  app::handle_run_event(*app, RunEvent::exit_requested);
  EXPECT_EQ(c.bridge_stops, 0);
  app::handle_run_event(*app, RunEvent::main_window_destroyed);
  app::handle_run_event(*app, RunEvent::exit);
  EXPECT_EQ(c.bridge_stops, 2);
  EXPECT_EQ(c.station_shutdowns, 2);
}

TEST(Shutdown, TerminalsAndUploadsAreLeftInOrderAndTheSecondRunIsHarmless) {
  test::TempDir dir;
  Counters c;
  auto app = app_with(c);
  auto state = std::make_shared<app::AppState>();
  app->manage(state);

  auto open = std::make_shared<RecordingTerminal>();
  app::LocalTerminalEntry opening;
  app::LocalTerminalEntry running;
  running.open = open;
  auto opening_cancel = opening.cancel;
  auto upload = std::make_shared<app::LocalUploadSession>();
  upload->temp_path = dir.path() / "upload.part";
  ASSERT_FALSE(write_file_atomic(upload->temp_path, "half").has_value());
  auto gone = std::make_shared<app::LocalUploadSession>();
  gone->temp_path = dir.path() / "already-gone.part";
  {
    auto terms = state->local_terminals.lock();
    (**terms)["local-1"] = opening;
    (**terms)["local-2"] = running;
    auto uploads = state->local_uploads.lock();
    (**uploads)["u1"] = upload;
    (**uploads)["u2"] = gone;
  }

  app::handle_run_event(*app, RunEvent::main_window_destroyed);
  EXPECT_TRUE(opening_cancel->load());
  ASSERT_EQ(open->closes.size(), 1u);
  EXPECT_EQ(open->closes[0], (std::pair<std::string, bool>{"Application is closing local terminals", false}));
  EXPECT_TRUE(upload->closed.load());
  EXPECT_TRUE(gone->closed.load());
  EXPECT_FALSE(std::filesystem::exists(upload->temp_path));
  EXPECT_TRUE((*state->local_terminals.lock())->empty());
  EXPECT_TRUE((*state->local_uploads.lock())->empty());

  app::handle_run_event(*app, RunEvent::exit);
  EXPECT_EQ(open->closes.size(), 1u);
  EXPECT_EQ(c.bridge_stops, 2);
}

}  // namespace
}  // namespace otl
