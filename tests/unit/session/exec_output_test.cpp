/*
 * Checks the collection of remote command output, the limits on a run and the JSON record of its
 * result. Both streams draw on one byte budget in arrival order, and what no longer fits is
 * dropped and flagged as truncated.
 */
#include <gtest/gtest.h>

#include "otl/core/text.hpp"
#include "otl/session/exec_output.hpp"

using namespace otl::session;

TEST(ExecOutput, OneBudgetForBothStreamsInArrivalOrder) {
  ExecOutput o(10);
  push_exec_output(o, "12345678", ExecStream::out);
  EXPECT_FALSE(o.truncated);
  // Eight of ten bytes are used, so only "ab" fits and the later chunk adds nothing.
  push_exec_output(o, "abcdefgh", ExecStream::err);
  push_exec_output(o, "late", ExecStream::out);
  EXPECT_EQ(o.out, "12345678");
  EXPECT_EQ(o.err, "ab");
  EXPECT_EQ(o.stored, 10u);
  EXPECT_TRUE(o.truncated);
}

TEST(ExecOutput, BudgetCutInsideACharacterEndsInReplacement) {
  ExecOutput o(4);
  push_exec_output(o, "ab\xC3\xA9\xC3\xA9", ExecStream::out);  // the budget ends between characters
  EXPECT_EQ(otl::utf8_lossy(o.out), "ab\xC3\xA9");
  // Three bytes keep "ab" and the first half of the two-byte character; lossy decoding turns that
  // half into U+FFFD.
  ExecOutput cut(3);
  push_exec_output(cut, "ab\xC3\xA9", ExecStream::out);
  EXPECT_EQ(otl::utf8_lossy(cut.out), "ab\xEF\xBF\xBD");
  EXPECT_TRUE(cut.truncated);
}

TEST(ExecLimits, DefaultsFloorsAndCaps) {
  auto d = effective_exec_limits(std::nullopt, std::nullopt);
  EXPECT_EQ(d.timeout_ms, 30000u);
  EXPECT_EQ(d.max_bytes, 1048576u);
  // An explicit zero is raised to 1, not treated as unset.
  auto low = effective_exec_limits(0, 0);
  EXPECT_EQ(low.timeout_ms, 1u);
  EXPECT_EQ(low.max_bytes, 1u);
  auto high = effective_exec_limits(999999, 99999999);
  EXPECT_EQ(high.timeout_ms, 300000u);
  EXPECT_EQ(high.max_bytes, 4194304u);
}

TEST(ExecResultRecord, KeysInDeclaredOrderWithNulls) {
  ExecResult r;
  r.stdout_text = "o";
  r.duration_ms = 7;
  EXPECT_EQ(to_ordered_json(r).dump(),
            R"({"code":null,"signal":null,"stdout":"o","stderr":"","truncated":false,"durationMs":7})");
  r.code = 0;
  r.signal = "TERM";
  EXPECT_EQ(to_ordered_json(r)["code"], 0);
  EXPECT_EQ(to_ordered_json(r)["signal"], "TERM");
}
