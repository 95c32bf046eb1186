#include <gtest/gtest.h>

#include "otl/transfer/add.hpp"
#include "otl/transfer/engine.hpp"
#include "support.hpp"

namespace otl::transfer {
namespace {

TEST(RemoteEntryName, LastNonEmptyPiece) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "remote-file"},         {"///", "remote-file"},   {"/srv/data/report.pdf", "report.pdf"},
      {"/srv/data/", "data"},      {"name", "name"},         {"a//b//", "b"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(remote_entry_name(text), name) << text;
}

TEST(TransferErrorFromText, SplitsACodeWithoutBlanks) {
  struct Case {
    std::string text, code, message;
  };
  for (const auto& c : {Case{"EQUOTA: size=1", "EQUOTA", "size=1"}, Case{"ENOENT: a: b", "ENOENT", "a: b"},
                        Case{"plain words", "transfer", "plain words"},
                        Case{"two words: here", "transfer", "two words: here"},
                        Case{": no code", "transfer", ": no code"}, Case{"code: ", "code", ""}}) {
    auto e = transfer_error_from_text(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
  }
}

TEST(ClassifyRemoteTransferError, ByWordingUnlessAlreadyCoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"SSH connection not found", "not_found: SSH connection not found"},
      {"Connection not found: conn-3", "not_found: Connection not found: conn-3"},
      {"open: Permission denied", "EACCES: open: Permission denied"},
      {"channel closed", "sftp: channel closed"},
      {"internal: Transfer manager is not attached to the app state",
       "internal: Transfer manager is not attached to the app state"},
  };
  for (const auto& [text, coded_text] : cases) EXPECT_EQ(classify_remote_transfer_error(text), coded_text) << text;
}

TEST(SftpFailures, OpenAndIoTexts) {
  const ssh::Error missing{ssh::ErrorKind::sftp, "No such file", ssh::SFTP_NO_SUCH_FILE};
  const ssh::Error denied{ssh::ErrorKind::sftp, "Permission denied", ssh::SFTP_PERMISSION_DENIED};
  const ssh::Error lost{ssh::ErrorKind::closed, "channel closed"};
  EXPECT_EQ(sftp_open_error("open", "/a", missing), make_transfer_error("ENOENT", "/a: not found (open)"));
  EXPECT_EQ(sftp_open_error("open", "/a", denied),
            make_transfer_error("EACCES", "SFTP open denied for /a: Permission denied: Permission denied"));
  EXPECT_EQ(sftp_open_error("open", "/a", lost), make_transfer_error("sftp", "SFTP open failed for /a: I/O: channel closed"));
  EXPECT_EQ(sftp_io_error("read", "/a", missing).code, "ENOENT");
  EXPECT_EQ(sftp_io_error("read", "/a", denied).code, "EACCES");
  EXPECT_EQ(sftp_io_error("read", "/a", lost), make_transfer_error("sftp", "SFTP read failed for /a: I/O: channel closed"));
}

TEST(TransferQuota, SumsSaturateAndTheEntryItselfIsLeftOut) {
  StationState state;
  state.settings.quota_bytes = 100;
  TransferEntry a;
  a.id = "entry-1";
  a.size = 40;
  TransferEntry b = a;
  b.id = "entry-2";
  b.size = 50;
  state.entries = {a, b};
  state.staging["stage-1"] = StagingUpload{"stage-1", "s", {}, 10, 0};
  EXPECT_TRUE(check_quota_locked(state, "", 0));
  EXPECT_EQ(check_quota_locked(state, "", 1).error(),
            "EQUOTA: size=1 used=90 staging=10 quota=100 (transfer station quota exceeded)");
  EXPECT_TRUE(check_quota_locked(state, "entry-2", 50)) << "a fetch's own earlier size does not count";
  EXPECT_FALSE(check_quota_locked(state, "entry-2", ~0ull)) << "saturates instead of wrapping";
}

// The job engine without a runtime: scheduling refusals store nothing, and the teardown's step
// ends exactly the connection's active jobs.
TEST(JobEngine, SchedulingRefusalsAndConnectionFailures) {
  testing::TempDir data;
  auto station = std::make_shared<TransferStation>(data.path(), start_transfer_station(data.path()));
  TransferEntry entry;
  entry.id = "entry-9";
  entry.connection_id = "conn-1";
  station->lock_state()->clearing = true;
  EXPECT_EQ(schedule_fetch_job(station, entry).error(), "EBUSY: Transfer station is being cleared");
  station->lock_state()->shutting_down = true;
  EXPECT_EQ(schedule_fetch_job(station, entry).error(), "EBUSY: Transfer station is shutting down");
  EXPECT_TRUE(station->lock_state()->jobs.empty());
  EXPECT_EQ(station->active_tasks().load(), 0u);

  {
    auto state = station->lock_state();
    state->shutting_down = state->clearing = false;
    auto add = [&](const std::string& id, std::optional<std::string> conn, JobState s) {
      JobSlot slot;
      slot.job = TransferJob{id, "entry-9", JobKind::fetch, conn, s, 0, 1, std::nullopt, std::nullopt, 1, 1};
      state->jobs.emplace(id, std::move(slot));
    };
    add("job-1", "conn-1", JobState::running);
    add("job-2", "conn-1", JobState::queued);
    add("job-3", "conn-10", JobState::running);
    add("job-4", std::nullopt, JobState::queued);
    add("job-5", "conn-1", JobState::done);
  }
  fail_connection_transfer_jobs(*station, "conn-1");
  auto state = station->lock_state();
  const TransferError closed{"sftp", "SSH connection conn-1 closed during transfer"};
  for (const auto* id : {"job-1", "job-2"}) {
    EXPECT_EQ(state->jobs.at(id).job.state, JobState::failed) << id;
    EXPECT_EQ(state->jobs.at(id).job.error, closed) << id;
    EXPECT_TRUE(state->jobs.at(id).cancel->load()) << id;
  }
  EXPECT_EQ(state->jobs.at("job-3").job.state, JobState::running);
  EXPECT_EQ(state->jobs.at("job-4").job.state, JobState::queued);
  EXPECT_EQ(state->jobs.at("job-5").job.state, JobState::done);
}

}  // namespace
}  // namespace otl::transfer
