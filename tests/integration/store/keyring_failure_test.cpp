// The keyring's failure modes, each on a session bus of the test's own so the keyring other
// tests share is never locked, frozen or stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "otl/platform/keyring.hpp"
#include "private_session.hpp"
#include "probe.hpp"
#include "shared_keyring.hpp"

namespace {

using otl::test::PrivateSession;
using otl::test::Probe;

// The factor of 1000 relies on the timeout being counted in seconds: a count of 10 would give
// 10000 ms.
constexpr long kBoundMs = otl::platform::kKeyringCallTimeout.count() * 1000;

// Searching backwards from position 0 can match only at the very start, so a prefix found later in
// the text does not count.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Adds and finds an item first, so the later errors can come only from the lock. One probe serves
// the whole test, which makes it notice a change of state on a connection it already uses.
TEST(KeyringFailures, LockedKeyringIsReportedLockedNeverNotFound) {
  PrivateSession session;
  session.start_keyring();
  Probe probe(session.environment(), session.dir() / "probe.log");
  ASSERT_EQ(probe.call("add svc present sekrit-locked-value").outcome, "ok");
  ASSERT_EQ(probe.call("find svc present").outcome, "ok sekrit-locked-value");

  // The same long-lived process sees the lock taken behind its back.
  session.lock_keyring();
  // The absent account is included on purpose: while locked, the keyring must not be reported as
  // simply lacking the item.
  for (auto line : {"find svc present", "find svc absent", "add svc new v", "modify svc present v", "remove svc present"}) {
    EXPECT_TRUE(starts_with(probe.call(line).outcome, "error locked ")) << line;
  }
  // This request adds the store's own wording in front of the keyring's message, where the ones
  // above answer with the bare error kind.
  EXPECT_EQ(probe.call("read svc present -").outcome,
            "error store Could not read credential: The keyring is locked; unlock it and try again");
  // The stored value contains this marker, so finding it would mean the probe had logged a secret.
  EXPECT_EQ(read_all(probe.log()).find("sekrit"), std::string::npos);
}

TEST(KeyringFailures, NoSessionBusFailsFastNamingTheCause) {
  otl::test::TempDir dir;
  auto env = otl::test::current_environment();
  env.erase("DISPLAY");
  // The socket path lies in a new, empty directory, so connecting fails at once and there is
  // nothing to wait for.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-bus").string();
  Probe probe(env, dir.path() / "probe.log");
  auto answer = probe.call("find svc account");
  EXPECT_TRUE(starts_with(answer.outcome, "error unavailable No D-Bus session bus is reachable: ")) << answer.outcome;
  EXPECT_LT(answer.ms, kBoundMs) << "must not wait for the call bound";
}

TEST(KeyringFailures, NoSecretServiceFailsFastNamingTheCause) {
  PrivateSession session;  // a bus, but nothing owns the secret service's name
  Probe probe(session.environment(), session.dir() / "probe.log");
  for (auto line : {"find svc account", "add svc account v"}) {
    auto answer = probe.call(line);
    EXPECT_TRUE(starts_with(answer.outcome,
                            "error unavailable No secret service is running on the session bus (org.freedesktop.secrets)"))
        << answer.outcome;
    EXPECT_LT(answer.ms, kBoundMs);
  }
  EXPECT_TRUE(starts_with(probe.call("writen svc account " + session.dir().string() + " 10").outcome,
                          "error store Could not save credential: No secret service is running on the session bus "
                          "(org.freedesktop.secrets): "));
}

// A frozen service keeps its bus name but does not answer, so only the call's own time limit can
// end the wait. The second find must work in the same probe process after the thaw.
TEST(KeyringFailures, FrozenKeyringIsBoundedAndRecoversAfterwards) {
  PrivateSession session;
  session.start_keyring();
  Probe probe(session.environment(), session.dir() / "probe.log");
  ASSERT_EQ(probe.call("add svc item before").outcome, "ok");

  session.freeze_keyring();
  auto frozen = probe.call("find svc item");
  // Thawed before the checks, so that the keyring runs again whatever they find.
  session.thaw_keyring();
  EXPECT_TRUE(starts_with(frozen.outcome, "error unavailable The keyring did not answer within ")) << frozen.outcome;
  // The 100 ms of slack allows for timer rounding. With a bound of 10000 ms, an answer from 9900
  // up to just under 30000 ms passes.
  EXPECT_GE(frozen.ms, kBoundMs - 100);
  EXPECT_LT(frozen.ms, 3 * kBoundMs) << "bounded well below the bus's own timeouts";

  EXPECT_EQ(probe.call("find svc item").outcome, "ok before");
}

TEST(KeyringFailures, ReconnectsOnceAfterTheServiceRestarted) {
  PrivateSession session;
  session.start_keyring();
  Probe probe(session.environment(), session.dir() / "probe.log");
  ASSERT_EQ(probe.call("add svc item kept").outcome, "ok");

  // The probe stays alive across the restart, so its next call starts out with a session the new
  // service does not know.
  session.stop_keyring();
  session.start_keyring();  // same files: the item is still there, the session is not
  EXPECT_EQ(probe.call("find svc item").outcome, "ok kept");
  EXPECT_EQ(probe.call("modify svc item changed").outcome, "ok");
  EXPECT_EQ(probe.call("find svc item").outcome, "ok changed");
}

// Five processes add the same account at once in each of five rounds. Exactly one may succeed, the
// others must report a duplicate, and the stored value must be the winner's.
TEST(KeyringFailures, ProcessesRacingToAddOneItemLeaveOne) {
  otl::test::TempDir dir;
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 5; ++i) {
    probes.push_back(std::make_unique<Probe>(otl::test::current_environment(), dir.path() / "probe.log"));
    // The warm-up call makes sure each process is running and has reached the keyring, so that
    // start-up time does not spread out the race.
    ASSERT_TRUE(starts_with(probes.back()->call("find otl-test-race warmup").outcome, "error not_found"));
  }
  for (int round = 0; round < 5; ++round) {
    auto account = otl::test::unique_name("process-race");
    std::vector<std::string> outcomes(probes.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      // The index is captured by value because the loop goes on changing it.
      threads.emplace_back(
          [&, i] { outcomes[i] = probes[i]->call("add otl-test-race " + account + " v" + std::to_string(i)).outcome; });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    std::string winner;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i] == "ok") {
        ++ok;
        // Each probe adds a value made from its index, so if probe 3 wins, the find below must
        // return "v3".
        winner = "v" + std::to_string(i);
      } else {
        EXPECT_TRUE(starts_with(outcomes[i], "error duplicate ")) << outcomes[i];
      }
    }
    std::string all;
    for (auto& o : outcomes) all += o + "\n";
    EXPECT_EQ(ok, 1) << all << read_all(dir.path() / "probe.log");
    EXPECT_EQ(probes[0]->call("find otl-test-race " + account).outcome, "ok " + winner);
    // The item is removed because this test uses the shared keyring, which other tests use too.
    EXPECT_EQ(probes[0]->call("remove otl-test-race " + account).outcome, "ok");
    EXPECT_TRUE(starts_with(probes[0]->call("find otl-test-race " + account).outcome, "error not_found"));
  }
}

}  // namespace
