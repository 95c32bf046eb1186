// The approval commands through the dispatcher, on pending files written in the queue's format
// into the App's own data directory, as a serving process would leave them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "otl/agent_files/approvals.hpp"
#include "otl/core/json.hpp"
#include "otl/test/app_driver.hpp"
#include "otl/test/support.hpp"

namespace otl {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::support::Settlement;

constexpr auto kBound = std::chrono::seconds(60);

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A pending file as the serving process writes it: eleven keys, compact.
std::string pending_text(const std::string& id, std::uint64_t created_at, const std::string& host = "web") {
  agent::PendingApproval p;
  p.id = id;
  p.method = "ssh.exec";
  p.request_id = "r-" + id;
  p.host_id = "conn-1";
  p.host = host;
  p.command = "uptime";
  p.created_at = created_at;
  return *agent::encode_pending_approval(p);
}

class ApprovalCommands : public ::testing::Test {
 protected:
  // The approval commands find the data directory as the desktop program's agent side does,
  // through the override; each test runs in a process of its own, before any App thread.
  ApprovalCommands() { ::setenv("OTL_DATA_DIR", data_.c_str(), 1); }
  ~ApprovalCommands() override { ::unsetenv("OTL_DATA_DIR"); }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(driver_.set_up(data_)); }

  // How a call settled, with its text exactly as the page receives it.
  Settlement call(const std::string& command, const Json& args = Json::object()) {
    auto waiter = test::support::start_call(driver_.app(), command, args.dump());
    EXPECT_TRUE(waiter) << command;
    if (!waiter) return {};
    auto settled = waiter->wait_for(kBound);
    EXPECT_TRUE(settled) << command << " did not settle";
    return settled.value_or(Settlement{});
  }
  Json error_of(const Settlement& s) {
    EXPECT_FALSE(s.resolved) << s.text;
    return Json::parse(s.text, nullptr, false);
  }
  fs::path pending(const std::string& name) const { return agent::pending_approvals_dir(data_) / name; }
  fs::path decision(const std::string& id) const { return agent::approval_decision_path(data_, id); }

  test::support::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  test::support::AppDriver driver_{kBound};
};

TEST_F(ApprovalCommands, WithoutAPendingDirectoryTheListIsEmptyAndNothingIsCreated) {
  auto list = call("approvals_list");
  EXPECT_TRUE(list.resolved);
  EXPECT_EQ(list.text, "[]");
  EXPECT_FALSE(fs::exists(agent::approvals_dir(data_)));
}

TEST_F(ApprovalCommands, ListsOnlyAcceptedRegularFilesOldestFirst) {
  // Kept: equal times ordered by id in byte order, a file lacking host, requestId and hostId,
  // a record padded to exactly the limit. Everything else is left out without an error.
  write_bytes(pending("apr-5-2.json"), pending_text("apr-5-2", 500));
  write_bytes(pending("apr-5-10.json"), pending_text("apr-5-10", 500));
  write_bytes(pending("apr-1-1.json"),
              R"({"id":"apr-1-1","method":"net.open","dest":"db:5432","ttlSec":0,"createdAt":900,"extra":[1]})");
  std::string base = pending_text("apr-2-1", 100);
  std::string at_limit = base.substr(0, base.size() - 1) + ",\"pad\":\"" +
                         std::string(agent::kPendingApprovalMaxBytes - base.size() - 9, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), agent::kPendingApprovalMaxBytes);
  write_bytes(pending("apr-2-1.json"), at_limit);

  std::string over = base.substr(0, base.size() - 1) + ",\"pad\":\"" +
                     std::string(agent::kPendingApprovalMaxBytes - base.size() - 8, 'x') + "\"}";
  ASSERT_EQ(over.size(), agent::kPendingApprovalMaxBytes + 1);
  struct Left {
    const char* name;
    std::string bytes;
  };
  const std::vector<Left> left_out = {
      {"apr-3-1.json", over},
      {"APR-3-2.json", pending_text("APR-3-2", 1)},
      {"apr-3-3.json", pending_text("apr-9-9", 1)},  // id differs from the name
      {"apr-3-4.json", R"({"id":"apr-3-4","method":"  ","createdAt":1})"},
      {"apr-3-5.json", R"({"id":"apr-3-5","method":"ssh.exec","method":"x","createdAt":1})"},
      {"apr-3-6.json", R"({"id":"apr-3-6","method":"ssh.exec","createdAt":1} )" "x"},
      {"apr-3-7.json", R"({"id":"apr-3-7","method":"ssh.exec","createdAt":"1"})"},
      {"apr-3-8.json", R"({"id":"apr-3-8","method":"ssh.exec"})"},
      {"apr-3-9.json.tmp", pending_text("apr-3-9", 1)},
      {".apr-3-10.json.10-20-0.tmp", pending_text("apr-3-10", 1)},
      {"apr-.json", pending_text("apr-", 1)},
  };
  for (const auto& f : left_out) ASSERT_NO_FATAL_FAILURE(write_bytes(pending(f.name), f.bytes));
  // A link to a valid record and a directory with a valid name are not pending files either.
  write_bytes(dir_.path() / "elsewhere.json", pending_text("apr-4-1", 1));
  fs::create_symlink(dir_.path() / "elsewhere.json", pending("apr-4-1.json"));
  fs::create_directories(pending("apr-4-2.json"));
  // A FIFO must neither be listed nor block the listing.
  ASSERT_EQ(::mkfifo(pending("apr-4-3.json").c_str(), 0600), 0);

  auto list = call("approvals_list");
  ASSERT_TRUE(list.resolved) << list.text;
  auto entry = [](const std::string& id, std::uint64_t at) {
    return R"({"id":")" + id + R"(","method":"ssh.exec","requestId":"r-)" + id +
           R"(","hostId":"conn-1","host":"web","command":"uptime","cwd":null,"dest":null,"ttlSec":null,"display":null,"createdAt":)" +
           std::to_string(at) + "}";
  };
  EXPECT_EQ(list.text, "[" + entry("apr-2-1", 100) + "," + entry("apr-5-10", 500) + "," + entry("apr-5-2", 500) +
                           R"(,{"id":"apr-1-1","method":"net.open","requestId":null,"hostId":null,"host":null,)"
                           R"("command":null,"cwd":null,"dest":"db:5432","ttlSec":0,"display":null,"createdAt":900}])");
  // Listing reads; it removes nothing.
  for (const auto& f : left_out) EXPECT_TRUE(fs::exists(pending(f.name))) << f.name;
}

TEST_F(ApprovalCommands, AnUnlistableQueueIsAnInternalError) {
  write_bytes(agent::pending_approvals_dir(data_), "not a directory");
  auto e = error_of(call("approvals_list"));
  EXPECT_EQ(e, (Json{{"code", "internal"},
                     {"message", "Could not read approvals " + agent::pending_approvals_dir(data_).string() +
                                     ": Not a directory (os error 20)"}}));
}

TEST_F(ApprovalCommands, ADecisionIsWrittenWholeAndAnsweredAsWritten) {
  write_bytes(pending("apr-1-2.json"), pending_text("apr-1-2", 7));
  auto allow = call("approvals_decide", {{"id", "  apr-1-2\t"}, {"allow", true}, {"reason", " \n\t "}});
  ASSERT_TRUE(allow.resolved) << allow.text;
  EXPECT_EQ(read_bytes(decision("apr-1-2")), allow.text);
  auto answer = Json::parse(allow.text);
  EXPECT_EQ(allow.text.rfind(R"({"allow":true,"reason":null,"decidedBy":"ui","decidedAt":)", 0), 0u) << allow.text;
  EXPECT_GT(answer["decidedAt"].get<std::uint64_t>(), 1'700'000'000'000u);
  EXPECT_EQ(mode_of(agent::approval_decisions_dir(data_)), 0700);
  EXPECT_EQ(mode_of(decision("apr-1-2")), 0600);

  // A second decision replaces the first; the reason is trimmed; no temporary file stays.
  auto deny = call("approvals_decide", {{"id", "apr-1-2"}, {"allow", false}, {"reason", "  not now  "}});
  ASSERT_TRUE(deny.resolved) << deny.text;
  EXPECT_EQ(read_bytes(decision("apr-1-2")), deny.text);
  EXPECT_EQ(Json::parse(deny.text)["reason"], "not now");
  EXPECT_EQ(Json::parse(deny.text)["allow"], false);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(agent::approval_decisions_dir(data_))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"apr-1-2.json"});
  // The serving process reads what the desktop program wrote.
  auto parsed = agent::parse_approval_decision(read_bytes(decision("apr-1-2")));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->decided_by, "ui");

  // Deciding never removes the pending file: the list keeps it until the serving process does.
  auto list = call("approvals_list");
  EXPECT_EQ(Json::parse(list.text).size(), 1u);
  EXPECT_TRUE(fs::exists(pending("apr-1-2.json")));
}

TEST_F(ApprovalCommands, RefusedDecisionsWriteNothing) {
  write_bytes(pending("apr-1-2.json"), pending_text("apr-1-2", 7));
  write_bytes(dir_.path() / "target.json", pending_text("apr-1-3", 7));
  fs::create_symlink(dir_.path() / "target.json", pending("apr-1-3.json"));
  struct Case {
    const char* what;
    Json args;
    Json error;
  };
  const std::string quotes(4096, '"');
  const std::vector<Case> cases = {
      {"a path in the id", {{"id", "apr-../x"}, {"allow", true}},
       {{"code", "validation"}, {"message", "Invalid approval id (expected the apr-\u2026 file name)"}}},
      {"an upper-case prefix", {{"id", "APR-1-2"}, {"allow", true}},
       {{"code", "validation"}, {"message", "Invalid approval id (expected the apr-\u2026 file name)"}}},
      {"no pending file", {{"id", "apr-9-9"}, {"allow", false}},
       {{"code", "not_found"}, {"message", "Approval apr-9-9 is no longer pending"}}},
      {"a pending link", {{"id", " apr-1-3 "}, {"allow", true}},
       {{"code", "not_found"}, {"message", "Approval apr-1-3 is no longer pending"}}},
      {"a reason over 4096 bytes", {{"id", "apr-1-2"}, {"allow", false}, {"reason", std::string(4097, 'a')}},
       {{"code", "validation"}, {"message", "Approval reason is longer than 4096 bytes"}}},
      {"a reason whose escapes pass 8192 bytes", {{"id", "apr-1-2"}, {"allow", false}, {"reason", quotes}},
       {{"code", "validation"},
        {"message", "Approval reason is too long to record (the decision would be 8262 bytes, the format allows "
                    "fewer than 8192)"}}},
  };
  for (const auto& c : cases) {
    auto e = error_of(call("approvals_decide", c.args));
    EXPECT_EQ(e, c.error) << c.what;
  }
  EXPECT_FALSE(fs::exists(agent::approval_decisions_dir(data_)));

  // The same number of bytes that need no escaping is accepted.
  auto long_reason = call("approvals_decide", {{"id", "apr-1-2"}, {"allow", false}, {"reason", std::string(4096, 'a')}});
  EXPECT_TRUE(long_reason.resolved) << long_reason.text;
}

TEST_F(ApprovalCommands, FileSystemRefusalsAreInternalAndLeaveNoTemporaryFile) {
  write_bytes(pending("apr-1-2.json"), pending_text("apr-1-2", 7));
  // The decisions directory cannot be made.
  write_bytes(agent::approval_decisions_dir(data_), "in the way");
  auto e = error_of(call("approvals_decide", {{"id", "apr-1-2"}, {"allow", true}}));
  EXPECT_EQ(e, (Json{{"code", "internal"},
                     {"message", "Could not create the approvals directory " +
                                     agent::approval_decisions_dir(data_).string() + ": Not a directory (os error 20)"}}));
  fs::remove(agent::approval_decisions_dir(data_));

  // The decision's name is taken by a directory: the rename fails and its file is removed.
  fs::create_directories(decision("apr-1-2") / "inner");
  e = error_of(call("approvals_decide", {{"id", "apr-1-2"}, {"allow", true}}));
  EXPECT_EQ(e, (Json{{"code", "internal"}, {"message", "Could not commit the approval decision: Is a directory (os error 21)"}}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(agent::approval_decisions_dir(data_))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"apr-1-2.json"});
}

}  // namespace
}  // namespace otl
