// The end of a process with work in flight: a start-up reconnect in its slow keyring lookup or
// in its handshake with a server that never answers. Every run must end with status 0 and no
// signal; when the keyring call outlives the end's bound the process leaves without running
// its exit handlers (and says so), otherwise main returns after every thread was joined.
#include <gtest/gtest.h>

#include <string>

#include "otl/test/support.hpp"

namespace {

namespace support = otl::test::support;

struct Case {
  const char* phase;
  const char* delay_ms;
  bool main_returns;
};

TEST(ProcessEnd, EndsCleanlyWithAReconnectAndAKeyringCallInFlight) {
  const Case cases[] = {
      {"keyring", "1000", true},   // the lookup finishes within the bound and is joined
      {"handshake", "10", true},   // the connection is closed and its thread awaited
      {"keyring", "8000", false},  // the lookup outlives the bound: left behind, no exit handlers
  };
  for (const auto& c : cases) {
    // Each case a few times: a race at the end shows as a crash now and then, not always.
    for (int run = 0; run < 4; ++run) {
      support::TempDir dir;
      auto r = support::run_command({OTL_EXIT_CHILD, c.phase, dir.path().string(), c.delay_ms});
      ASSERT_EQ(r.status, 0) << c.phase << " " << c.delay_ms << ": " << r.output;
      EXPECT_EQ(r.output.find("ended\n") != std::string::npos, c.main_returns) << c.phase << ": " << r.output;
      EXPECT_EQ(r.output.find("work still running at exit was abandoned") != std::string::npos, !c.main_returns)
          << c.phase << ": " << r.output;
    }
  }
}

}  // namespace
