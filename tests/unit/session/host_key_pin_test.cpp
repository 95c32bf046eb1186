// Pin accounts and the policy matrix of the host-key pin check.
#include <gtest/gtest.h>

#include "otl/session/host_key_pin.hpp"
#include "otl/ssh/host_key.hpp"
#include "otl/test/memory_pin_store.hpp"

using namespace otl::session;
using otl::ssh::host_key_fingerprint;

namespace {

// The account string is the key a pin is stored under, so spellings of one host must give one
// account, or a known host would look like a first contact. Blanks are trimmed, a single trailing
// dot is dropped, ASCII letters are lowered and IPv6 is written in short form.
TEST(PinAccount, NormalisesHostsAsThePinRulesSay) {
  // Folds success and failure into one string so each case fits on a line.
  auto acct = [](std::string_view h, std::uint16_t p) {
    auto r = host_key_pin_account(h, p);
    return r ? *r : "error: " + r.error();
  };
  EXPECT_EQ(acct("buildhost.lan", 22), "otl-vantle-internal:hostkey:v1:buildhost.lan:22");
  EXPECT_EQ(acct("BuildHost.LAN.", 22), "otl-vantle-internal:hostkey:v1:buildhost.lan:22");
  // Only one dot goes, so "host.." keeps the other.
  EXPECT_EQ(acct("host..", 22), "otl-vantle-internal:hostkey:v1:host.:22");
  EXPECT_EQ(acct("::1", 2222), "otl-vantle-internal:hostkey:v1:::1:2222");
  EXPECT_EQ(acct("0:0:0:0:0:0:0:1", 2222), "otl-vantle-internal:hostkey:v1:::1:2222");
  // Two zero runs of equal length: the first is shortened and the second stays written out.
  EXPECT_EQ(acct("2001:DB8:0:0:1:0:0:1", 22), "otl-vantle-internal:hostkey:v1:2001:db8::1:0:0:1:22");
  EXPECT_EQ(acct(" 10.0.0.1 ", 22), "otl-vantle-internal:hostkey:v1:10.0.0.1:22");
  // The non-ASCII letter keeps its case while the ASCII ones after it are lowered.
  EXPECT_EQ(acct("ÄBC.example", 22), "otl-vantle-internal:hostkey:v1:Äbc.example:22");
  EXPECT_EQ(acct("", 22), "error: Host must not be empty");
  // Trimming leaves ".", and dropping the dot leaves nothing, so the empty check has to come after
  // both.
  EXPECT_EQ(acct(" . ", 22), "error: Host must not be empty");
  EXPECT_EQ(acct("h", 0), "error: Port must be between 1 and 65535");
  // Brackets are removed when the check is built, so [::1] pins as ::1.
  auto check = new_host_key_check(" [::1] ", 2222, HostKeyPolicy::tofu);
  EXPECT_EQ(check.host, "::1");
  EXPECT_EQ(new_host_key_check("[::1", 22, HostKeyPolicy::tofu).host, "[::1");
}

// The pin store is set process-wide, so each test installs a fresh one and TearDown removes it, or
// pins would leak into the next test.
class PinMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<otl::test::support::MemoryPinStore>();
    set_pin_store(store);
  }
  void TearDown() override { set_pin_store(nullptr); }
  // The mixed-case host must reach the same pin as the lower-case account below.
  std::string check(HostKeyPolicy policy, const std::string& blob) {
    auto r = check_host_key_pin(new_host_key_check("Host.Example", 22, policy), blob);
    return r ? "ok" : r.error();
  }
  static constexpr std::string_view kAccount = "otl-vantle-internal:hostkey:v1:host.example:22";
  std::shared_ptr<otl::test::support::MemoryPinStore> store;
};

TEST_F(PinMatrix, FirstContactPinsUnderTofuAndAccept) {
  EXPECT_EQ(check(HostKeyPolicy::tofu, "key-a"), "ok");
  EXPECT_EQ(store->get(kHostKeyService, kAccount), host_key_fingerprint("key-a"));
  EXPECT_EQ(check(HostKeyPolicy::tofu, "key-a"), "ok");
  // The second matching check only reads; a rewrite would make this 2.
  EXPECT_EQ(store->writes, 1);
  // A new store makes the accept check a first contact again, with its own write count from zero.
  set_pin_store(store = std::make_shared<otl::test::support::MemoryPinStore>());
  EXPECT_EQ(check(HostKeyPolicy::accept, "key-a"), "ok");
  EXPECT_EQ(store->writes, 1);
}

TEST_F(PinMatrix, StrictRefusesFirstContactAndWritesNothing) {
  EXPECT_EQ(check(HostKeyPolicy::strict, "key-a"), kHostKeyNotPinned);
  EXPECT_EQ(store->writes, 0);
  // Once tofu has stored the pin, strict accepts the same key.
  EXPECT_EQ(check(HostKeyPolicy::tofu, "key-a"), "ok");
  EXPECT_EQ(check(HostKeyPolicy::strict, "key-a"), "ok");
}

// Even accept, which pins an unknown host, does not replace an existing pin.
TEST_F(PinMatrix, AChangedKeyIsRefusedUnderEveryPolicyAndThePinStays) {
  ASSERT_EQ(check(HostKeyPolicy::tofu, "key-a"), "ok");
  for (auto p : {HostKeyPolicy::tofu, HostKeyPolicy::accept, HostKeyPolicy::strict}) {
    EXPECT_EQ(check(p, "key-b"), kHostKeyChanged);
  }
  EXPECT_EQ(store->get(kHostKeyService, kAccount), host_key_fingerprint("key-a"));
  EXPECT_EQ(store->writes, 1);
}

// A new pin is read back after it is written. A dropped write therefore reports a vanished pin and
// an altered one a mismatch, instead of passing as "ok". Each fault is switched off before the
// next, and the earlier ones leave no pin, so each step is still a first contact.
TEST_F(PinMatrix, StoreFailuresAndReadBackChecks) {
  store->fail_reads = true;
  EXPECT_EQ(check(HostKeyPolicy::tofu, "k"), "Could not read credential: injected");
  store->fail_reads = false;
  store->fail_writes = true;
  EXPECT_EQ(check(HostKeyPolicy::tofu, "k"), "Could not save credential: injected");
  store->fail_writes = false;
  store->drop_writes = true;
  EXPECT_EQ(check(HostKeyPolicy::tofu, "k"), kHostKeyPinDisappeared);
  store->drop_writes = false;
  store->corrupt_writes = true;
  EXPECT_EQ(check(HostKeyPolicy::tofu, "k"), kHostKeyPinMismatch);
}

TEST_F(PinMatrix, PortZeroIsRefused) {
  auto r = check_host_key_pin(new_host_key_check("h", 0, HostKeyPolicy::tofu), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Port must be between 1 and 65535");
}

}  // namespace
