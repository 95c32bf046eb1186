// Deleting a saved connection over a real configuration file, with the fault-injecting
// keyring so that a deletion can fail at any chosen call.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "../app/app_test_support.hpp"
#include "otl/core/fs.hpp"
#include "otl/test/fake_keyring.hpp"
#include "otl/store/connection_delete.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/store/secret_store.hpp"

namespace otl {
namespace {

namespace fs = std::filesystem;
using store::connection_secret_account;
using store::jump_host_secret_account;

// Two profiles share the id conn-1-1, so a delete has to take both. The third hop names the same
// target as the first: brackets, letter case and outer spaces do not count, and port 0 stands for
// 22. The session list repeats the id and holds a number, to show that only matching strings are
// dropped.
const char* kConfig = R"({
  "connections": [
    {"id": "conn-1-1", "name": "prod", "host": "target", "port": 22, "username": "root", "authType": "password",
     "jump": [
       {"host": "a.example", "port": 22, "username": "ops", "authType": "password"},
       {"host": "b.example", "port": 2200, "username": "ops", "authType": "key"},
       {"host": "[A.Example]", "port": 0, "username": " OPS ", "authType": "password"}]},
    {"id": "conn-2-2", "name": "other", "host": "h2", "port": 22, "username": "u", "authType": "password"},
    {"id": "conn-1-1", "name": "twin", "host": "t2", "port": 22, "username": "u", "authType": "agent"}
  ],
  "settings": {"theme": "nebula", "activeSessions": ["conn-2-2", "conn-1-1", 7, "conn-1-1"]}
})";

// Takes the port before the user, while compute_hop_identity wants the user before the port.
std::string hop(const std::string& host, std::uint16_t port, const std::string& user) {
  return store::compute_hop_identity(host, user, port);
}

class ConnectionDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_keyring_for_testing(keyring_);
    reset(kConfig);
  }
  // Removes the override, so the fake does not stay installed after this test.
  void TearDown() override { platform::set_keyring_for_testing(nullptr); }

  // A fresh data directory with this configuration, its store in the slot, and secrets.
  void reset(const std::string& config) {
    dir_ = std::make_unique<test::TempDir>();
    fs::create_directories(secrets());
    ASSERT_FALSE(write_file_atomic(config_path(), config).has_value());
    // The same bytes are parsed and fingerprinted, so the store in the slot agrees with the file
    // it will later rewrite.
    auto bytes = read_file(config_path(), nullptr);
    auto data = store::parse_store_data(*bytes);
    ASSERT_TRUE(data.ok()) << data.error();
    *slot_.lock().value() = store::make_config_store(config_path(), secrets(), std::move(*data),
                                                     store::fingerprint_bytes(*bytes));
    // A new fake for each reset drops the secrets and injected failures of the previous round.
    // Tests arm their failures after reset, so seeding is not hit by them.
    keyring_ = std::make_shared<otl::test::support::FakeKeyring>();
    platform::set_keyring_for_testing(keyring_);
    for (const auto& [account, value] : seeded()) put(account, value);
  }

  // What lives in the keyring before each delete: the target's password, hop secrets, and a
  // secret of another connection that must survive.
  std::map<std::string, std::string> seeded() const {
    // The kinds go beyond what authType asks for: conn-1-1 logs in by password but also has a
    // private key stored. A delete must therefore go by the possible names, not by the login
    // method.
    return {
        {connection_secret_account("conn-1-1", "password"), "pw-target"},
        {connection_secret_account("conn-1-1", "privateKey"), "key-target"},
        {jump_host_secret_account("conn-1-1", hop("a.example", 22, "ops"), "password"), "pw-a"},
        {jump_host_secret_account("conn-1-1", hop("b.example", 2200, "ops"), "passphrase"), "pp-b"},
        {connection_secret_account("conn-2-2", "password"), "pw-other"},
    };
  }

  void put(const std::string& account, const std::string& value) {
    auto entry = store::open_named_secret_entry(secrets(), account);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(store::write_secret(*entry, value).ok());
  }
  std::optional<std::string> secret(const std::string& account) const {
    // Looks into the fake directly, past the store's own reading code, and answers nothing for an
    // absent account.
    return keyring_->peek(store::kUserSecretService, account);
  }
  // Collects the seeded accounts and the three own names of conn-1-1, so a passphrase that was
  // never seeded would show up too. Absent accounts are left out, which lets one map comparison
  // check both presence and value.
  std::map<std::string, std::string> all_secrets() const {
    std::map<std::string, std::string> found;
    for (const auto& [account, value] : seeded()) {
      if (auto v = secret(account)) found[account] = *v;
    }
    for (const auto& account : store::connection_secret_accounts("conn-1-1", nullptr)) {
      if (auto v = secret(account)) found[account] = *v;
    }
    return found;
  }
  // Reads the file afresh on each call, so the tests see what was written and not what the store
  // holds in memory.
  json::Json config() const { return json::Json::parse(*read_file(config_path(), nullptr)); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    // The document needs a name: looping over config()["connections"] directly would leave the
    // loop with a reference into a destroyed temporary.
    const auto doc = config();
    for (const auto& c : doc["connections"]) out.push_back(c["id"]);
    return out;
  }

  fs::path config_path() const { return dir_->path() / "config.json"; }
  fs::path secrets() const { return dir_->path() / "secrets"; }

  std::shared_ptr<otl::test::support::FakeKeyring> keyring_ = std::make_shared<otl::test::support::FakeKeyring>();
  std::unique_ptr<test::TempDir> dir_;
  store::ConfigStoreSlot slot_;
};

TEST_F(ConnectionDelete, SecretNamesFollowTheStoredHopsEachIdentityOnce) {
  auto data = store::parse_store_data(kConfig);
  ASSERT_TRUE(data.ok());
  // The first profile is the one with hops; its twin under the same id has none.
  auto names = store::connection_secret_accounts("conn-1-1", &data->connections[0]);
  const auto a = hop("a.example", 22, "ops");
  const auto b = hop("b.example", 2200, "ops");
  std::vector<std::string> expected;
  for (auto kind : {"password", "passphrase", "privateKey"}) expected.push_back(connection_secret_account("conn-1-1", kind));
  // The third hop is the first one written otherwise: its names are not listed twice.
  for (const auto& id : {a, b}) {
    for (auto kind : {"password", "passphrase", "privateKey"}) expected.push_back(jump_host_secret_account("conn-1-1", id, kind));
  }
  EXPECT_EQ(names, expected);
  // Without a profile there are no hops to name, which leaves the three kinds of the connection
  // itself.
  EXPECT_EQ(store::connection_secret_accounts("conn-x", nullptr).size(), 3u);
}

TEST_F(ConnectionDelete, RemovesEveryProfileWithTheIdItsActiveEntriesAndItsSecrets) {
  auto removed = store::delete_connection(slot_, "conn-1-1");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
  // Both the "prod" and the "twin" profile are gone.
  EXPECT_EQ(ids(), std::vector<std::string>{"conn-2-2"});
  auto c = config();
  // Both copies of the id are removed; the other id and the number keep their order.
  EXPECT_EQ(c["settings"]["activeSessions"], json::Json::parse(R"(["conn-2-2", 7])"));
  EXPECT_EQ(c["settings"]["theme"], "nebula");
  EXPECT_EQ(all_secrets(), (std::map<std::string, std::string>{{connection_secret_account("conn-2-2", "password"), "pw-other"}}));
  // The store in memory follows the file.
  auto listed = store::connections_list_command(slot_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(json::Json::parse(*listed).size(), 1u);
}

TEST_F(ConnectionDelete, AnIdWithoutAProfileStillRewritesTheFileAndItsOwnSecrets) {
  reset(R"({"connections": [], "settings": {"activeSessions": "conn-1-1"}})");
  auto removed = store::delete_connection(slot_, "conn-1-1");
  ASSERT_TRUE(removed.ok()) << removed.error();
  // The answer says whether a profile was removed, so false is a success here, and the secrets are
  // cleaned up all the same.
  EXPECT_FALSE(*removed);
  EXPECT_EQ(config()["settings"]["activeSessions"], "conn-1-1") << "a value that is not a list stays";
  EXPECT_FALSE(secret(connection_secret_account("conn-1-1", "password")));
  // Hop secrets of an id without a profile cannot be named, so they stay.
  EXPECT_TRUE(secret(jump_host_secret_account("conn-1-1", hop("a.example", 22, "ops"), "password")));
  EXPECT_TRUE(secret(connection_secret_account("conn-2-2", "password")));
}

// Fails the n-th keyring call for every n until the delete gets through: a failed read leaves
// everything as it was; a failed deletion leaves the profile deleted and every secret restored.
TEST_F(ConnectionDelete, AKeyringFailureAtAnyCallPutsTheSecretsBack) {
  // Taken once, before any failure. Each reset rebuilds the same content, so these copies stay
  // valid for comparison although the directory changes.
  const auto before_secrets = all_secrets();
  const auto before_config = config();
  bool completed = false;
  int rolled_back = 0;
  int unchanged = 0;
  // The limit only keeps the loop finite; the completed check below fails if no delete gets
  // through before it.
  for (std::size_t n = 1; n < 64 && !completed; ++n) {
    reset(kConfig);
    keyring_->fail_at_call(n);
    auto removed = store::delete_connection(slot_, "conn-1-1");
    if (removed.ok()) {
      completed = true;
      // Success on the very first call would mean that no failure was ever injected.
      EXPECT_GT(n, 1u);
      break;
    }
    // Holds for both kinds of failure, whether the secrets were never touched or were put back.
    EXPECT_EQ(all_secrets(), before_secrets) << "call " << n << ": " << removed.error();
    // This prefix tells the two phases apart. With it, the configuration was already written and
    // stays so; without it, the failure came earlier and the file must be unchanged.
    const std::string rolled = "Connection configuration was deleted, but credential deletion failed and was rolled back: ";
    if (removed.error().starts_with(rolled)) {
      ++rolled_back;
      EXPECT_NE(removed.error().find("injected keyring failure"), std::string::npos);
      EXPECT_EQ(ids(), std::vector<std::string>{"conn-2-2"}) << "the configuration change stays";
    } else {
      ++unchanged;
      EXPECT_EQ(config(), before_config) << "call " << n << ": " << removed.error();
    }
  }
  EXPECT_TRUE(completed);
  // Both counters must move, or one of the branches above was never exercised.
  EXPECT_GT(rolled_back, 0);
  EXPECT_GT(unchanged, 0);
}

TEST_F(ConnectionDelete, ARestoreThatFailsTooSaysCredentialsMayBeOrphaned) {
  // Reads go through; the second deletion and everything after it fail.
  const std::size_t reads = store::connection_secret_accounts("conn-1-1", nullptr).size() + 6;
  std::size_t fail_from = 0;
  // The exact call is not fixed here; the loop stops at the first starting point whose error
  // reports orphaned credentials.
  for (std::size_t n = reads; n < reads + 20; ++n) {
    reset(kConfig);
    keyring_->fail_from_call(n);
    auto removed = store::delete_connection(slot_, "conn-1-1");
    keyring_->clear_failures();
    if (!removed.ok() && removed.error().find("orphaned credentials may remain") != std::string::npos) {
      fail_from = n;
      // The message names the account that could not be restored. The text stops before the kind,
      // so any of the three is accepted.
      EXPECT_NE(removed.error().find("credential rollback failed (otl-vantle:connection:conn-1-1:"), std::string::npos)
          << removed.error();
      EXPECT_EQ(ids(), std::vector<std::string>{"conn-2-2"});
      break;
    }
  }
  // Still zero if no starting point led to the orphan message.
  EXPECT_GT(fail_from, 0u);
}

// Runs the same delete through the dispatcher of a fully set-up app. The keyring starts empty
// here, so deleting must also work when none of the named secrets exist.
class ConnectionDeleteCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_keyring_for_testing(keyring_);
    fs::create_directories(dir_.path() / "data");
    // The file must be in place before setup_app, which loads the connections from it.
    ASSERT_FALSE(write_file_atomic(dir_.path() / "data" / "config.json", kConfig).has_value());
    app_ = std::make_unique<app::App>();
    auto r = app::setup_app(*app_, test::shell_for(dir_.path() / "data"));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void TearDown() override {
    // The app goes first, so that nothing in it can reach past the fake keyring while it is being
    // destroyed.
    app_.reset();
    platform::set_keyring_for_testing(nullptr);
  }
  test::Call del(const std::string& id) { return test::invoke(*app_, "connection_delete", json::Json{{"id", id}}.dump()); }

  std::shared_ptr<otl::test::support::FakeKeyring> keyring_ = std::make_shared<otl::test::support::FakeKeyring>();
  test::TempDir dir_;
  test::ScopedEnv data_dir_{"OTL_DATA_DIR", std::nullopt};
  std::unique_ptr<app::App> app_;
};

TEST_F(ConnectionDeleteCommand, AnswersWhetherAProfileWent) {
  // No session is live: the teardown's "not found" is no obstacle.
  auto first = del("conn-1-1");
  ASSERT_TRUE(first.settled.resolved) << first.settled.text;
  EXPECT_EQ(first.settled.text, "true");
  // Repeating the delete is not an error; it resolves with false because no profile is left under
  // the id.
  EXPECT_EQ(del("conn-1-1").settled.text, "false");
  auto listed = test::invoke(*app_, "connections_list");
  EXPECT_EQ(json::Json::parse(listed.settled.text).size(), 1u);
  auto settings = test::invoke(*app_, "settings_get", R"({"key":"activeSessions","default":null})");
  EXPECT_EQ(settings.settled.text, R"(["conn-2-2",7])");
}

}  // namespace
}  // namespace otl
