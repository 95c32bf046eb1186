/*
 * Sends run events to an App whose bridge stop is replaced by a counting callback, then checks
 * what was torn down. The tests start from different states: no AppState, a plain one, a full
 * setup with a transfer station, and one holding hand-made terminals and uploads. Handling is
 * synchronous, so effects are read straight after each call. Both main_window_destroyed and exit
 * run the teardown, so a normal end runs it twice and the second pass must leave the first one's
 * results alone.
 */
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "otl/core/fs.hpp"
#include "otl/transfer/station.hpp"

namespace otl {
namespace {

struct RecordingTerminal : app::OpenLocalTerminal {
  std::vector<std::pair<std::string, bool>> closes;
  // Copies the view into a string, so the record stays valid after the caller's text is gone.
  void close(std::string_view message, bool wait) override { closes.emplace_back(std::string(message), wait); }
};

struct Counters {
  int bridge_stops = 0;
};

std::unique_ptr<app::App> app_with(Counters& c) {
  app::CommandRegistry registry;
  // The callback refers to the caller's counters, so they must be declared before the app and
  // outlive it.
  registry.lifecycle.stop_in_process_bridge = [&c] { ++c.bridge_stops; };
  return std::make_unique<app::App>(std::move(registry));
}

TEST(Shutdown, WithoutStateOnlyTheBridgeStops) {
  Counters c;
  auto app = app_with(c);
  app::handle_run_event(*app, RunEvent::exit);
  EXPECT_EQ(c.bridge_stops, 1);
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
}

transfer::JobSlot job(const std::string& id, const std::string& entry, transfer::JobState state) {
  transfer::JobSlot slot;
  slot.job.id = id;
  slot.job.entry_id = entry;
  slot.job.state = state;
  return slot;
}

TEST(Shutdown, ActiveTransfersEndInterruptedAndTheStationIsTidied) {
  test::TempDir dir;
  test::ScopedEnv data("OTL_DATA_DIR", (dir.path() / "data").string());
  Counters c;
  auto app = app_with(c);
  ASSERT_TRUE(app::setup_app(*app, test::shell_for(dir.path() / "unused")).ok());
  // The outer dereferences reach the shared pointer inside the locked slot. Copying it lets go of
  // the slot at the end of this statement, while the station stays usable after shutdown.
  std::shared_ptr<transfer::TransferStation> station = **app->state()->transfer_station.lock();
  const auto active = station_active_dir(*station);
  const auto staged = active / ".otl-transfer" / "staging" / "upload-1";
  // write_file_atomic answers an optional error, so no value means the file was written.
  ASSERT_FALSE(write_file_atomic(staged, "partial").has_value());
  std::shared_ptr<std::atomic<bool>> queued_cancel;
  {
    // The block ends this lock before the event is sent, because the shutdown has to change these
    // same jobs.
    auto state = station->lock_state();
    for (const char* id : {"e1", "e2"}) {
      transfer::TransferEntry e;
      e.id = id;
      e.name = id;
      state->entries.push_back(e);
    }
    state->jobs["j-queued"] = job("j-queued", "e1", transfer::JobState::queued);
    state->jobs["j-done"] = job("j-done", "e2", transfer::JobState::done);
    // Shares the flag as it was before shutdown, so the later check proves that a holder of the
    // old pointer sees the cancellation.
    queued_cancel = state->jobs["j-queued"].cancel;
  }

  app::handle_run_event(*app, RunEvent::main_window_destroyed);
  {
    auto state = station->lock_state();
    EXPECT_TRUE(state->shutting_down);
    const auto& queued = state->jobs["j-queued"].job;
    EXPECT_EQ(queued.state, transfer::JobState::interrupted);
    ASSERT_TRUE(queued.error.has_value());
    EXPECT_EQ(queued.error->code, "interrupted");
    EXPECT_EQ(queued.error->message, "Transfer was interrupted by app exit or restart");
    EXPECT_TRUE(queued_cancel->load());
    // A finished job keeps its state and gets no error; only the unfinished one is marked.
    EXPECT_EQ(state->jobs["j-done"].job.state, transfer::JobState::done);
    EXPECT_FALSE(state->jobs["j-done"].job.error.has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(staged));
  auto index = read_file(active / ".otl-transfer" / "index.json", nullptr);
  ASSERT_TRUE(index.has_value());
  // The entry outlives its interrupted job in the written index. The quotes make the search match
  // the whole id.
  EXPECT_NE(index->find("\"e1\""), std::string::npos);

  // The second run (the loop's exit) finds nothing left to do.
  app::handle_run_event(*app, RunEvent::exit);
  EXPECT_EQ(station->lock_state()->jobs["j-queued"].job.state, transfer::JobState::interrupted);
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
  // Only this entry has a terminal to close. The other is still opening, so its cancel flag is the
  // one thing shutdown can act on.
  running.open = open;
  auto opening_cancel = opening.cancel;
  auto upload = std::make_shared<app::LocalUploadSession>();
  upload->temp_path = dir.path() / "upload.part";
  ASSERT_FALSE(write_file_atomic(upload->temp_path, "half").has_value());
  // The file for this session is never created, so the cleanup has to cope with a missing path and
  // still mark the session closed.
  auto gone = std::make_shared<app::LocalUploadSession>();
  gone->temp_path = dir.path() / "already-gone.part";
  {
    // Both locks last until the end of the block and must be gone before the event handler needs
    // the same maps.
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
  // The first run emptied the map, so the terminal is not closed again, while the bridge callback
  // runs on both events: 1 + 1 = 2.
  EXPECT_EQ(open->closes.size(), 1u);
  EXPECT_EQ(c.bridge_stops, 2);
}

}  // namespace
}  // namespace otl
