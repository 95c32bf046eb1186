// Recording a parked request: the queue's size limit, the published file and the denial text.
#include "otl/agent_methods/approval_wait.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "otl/core/fs.hpp"
#include "otl/test/support.hpp"

namespace otl::agent {
namespace {

namespace fs = std::filesystem;

// Everything but the command is fixed, so two records differ in size only by their command. They
// also share one id, which gives the later check on distinct ids its point.
PendingApproval record_with_command(std::string command) {
  PendingApproval r;
  r.id = "apr-1700000000000-1";
  r.method = "ssh.exec";
  r.request_id = "otl-1";
  r.host_id = "c-1";
  r.host = "Web";
  r.command = std::move(command);
  r.created_at = 1700000000000;
  return r;
}

TEST(ApprovalQueue, RecordsUpToTheQueueLimit) {
  const auto base = encode_pending_for_queue(record_with_command("")).value().size();
  // The record with an empty command gives the cost of all other fields. Each 'x' needs no
  // escaping and adds one byte: were the base 200, 65336 letters would reach 65536 exactly.
  const auto exact = record_with_command(std::string(kPendingApprovalMaxBytes - base, 'x'));
  EXPECT_EQ(encode_pending_for_queue(exact).value().size(), kPendingApprovalMaxBytes);
  const auto over = encode_pending_for_queue(record_with_command(std::string(kPendingApprovalMaxBytes - base + 1, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "the ssh.exec request is too large to record for approval (65537 bytes, the queue accepts 65536); shorten the "
            "command");
}

TEST(ApprovalQueue, PublishesOneWholePrivateFile) {
  test::support::TempDir dir;
  auto first = publish_pending_approval(dir.path(), record_with_command("uname -a"));
  auto second = publish_pending_approval(dir.path(), record_with_command("id"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Both records went in with the same id, so the ids that tell the files apart must come from
  // publishing.
  EXPECT_NE(*first, *second);
  for (const auto& id : {*first, *second}) {
    const auto path = pending_approval_path(dir.path(), id);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto bytes = read_bounded_file(path, kPendingApprovalMaxBytes).value();
    auto read = parse_pending_approval(bytes).value();
    EXPECT_TRUE(pending_approval_accepted(read, id));
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
  }
  for (const auto& d : {pending_approvals_dir(dir.path()), approval_decisions_dir(dir.path())}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  std::size_t files = 0;
  // The directory is listed whole, so a temporary file left over from writing would fail either
  // the extension check or the count.
  for (const auto& e : fs::directory_iterator(pending_approvals_dir(dir.path()))) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
    ++files;
  }
  EXPECT_EQ(files, 2u);

  // Too large: refused, and nothing is left behind.
  test::support::TempDir other;
  // 70000 letters plus the other fields make a size of 70 thousand and something, so only its
  // first two digits are matched.
  auto big = publish_pending_approval(other.path(), record_with_command(std::string(70000, 'x')));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("too large to record for approval (70"), std::string::npos) << big.error();
  // This overload of is_empty throws when the path does not exist, so the directory must be there
  // even after a refusal.
  EXPECT_TRUE(fs::is_empty(pending_approvals_dir(other.path())));
}

TEST(ApprovalQueue, DenialMessagePieces) {
  const std::string first = "Approval apr-1-2 denied task.run on Web; nothing was run";
  struct Case {
    std::optional<std::string> reason;
    std::optional<std::string> by;
    std::string expect;
  };
  // A blank reason or name drops its whole part. Control characters, U+0085 included, become
  // blanks, and outer blanks are trimmed. The reason is cut at 200 characters, not bytes: 199
  // letters and a two-byte é stay whole. With a newline as the 200th character, the cut leaves a
  // trailing blank, which is trimmed too.
  const Case cases[] = {
      {std::nullopt, std::nullopt, first},
      {"\n\t", "   ", first},
      {" too risky ", " ui ", first + " (decided by ui): too risky"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d", std::nullopt, first + ": a b c d"},
      {std::string(199, 'x') + "\xc3\xa9" + "tail", "ui", first + " (decided by ui): " + std::string(199, 'x') + "\xc3\xa9"},
      {std::string(199, 'x') + "\n" + "tail", std::nullopt, first + ": " + std::string(199, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_denial_message("apr-1-2", "task.run", "Web", Decision{false, c.reason, c.by, 0}), c.expect);
  }
}

}  // namespace
}  // namespace otl::agent
