// A save whose secret step fails at each keyring call in turn: the previous secrets come back
// and the written profile is repaired or removed, with the message of each path.
#include <memory>

#include "otl/test/fake_keyring.hpp"
#include "otl/store/connection_save.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/store/secret_store.hpp"
#include "store_fixture.hpp"

namespace otl::store {
namespace {

using otl::test::support::FakeKeyring;
using platform::Keyring;
using platform::KeyringDone;
using platform::KeyringResult;

// The fake keyring, and on the first injected failure a way to make the next configuration
// write fail too (a directory where the temporary file goes).
class FailingKeyring final : public Keyring {
 public:
  explicit FailingKeyring(std::shared_ptr<FakeKeyring> fake) : fake_(std::move(fake)) {}
  KeyringResult<std::string> find(std::string_view s, std::string_view a) override { return seen(fake_->find(s, a)); }
  KeyringResult<KeyringDone> add(std::string_view s, std::string_view a, std::string_view v) override {
    return seen(fake_->add(s, a, v));
  }
  KeyringResult<KeyringDone> modify(std::string_view s, std::string_view a, std::string_view v) override {
    return seen(fake_->modify(s, a, v));
  }
  KeyringResult<KeyringDone> remove(std::string_view s, std::string_view a) override { return seen(fake_->remove(s, a)); }

  std::filesystem::path block_config_writes_at;  // empty: config writes are left alone

 private:
  template <class T>
  KeyringResult<T> seen(KeyringResult<T> r) {
    if (r.error && r.error->message == "injected keyring failure" && !block_config_writes_at.empty()) {
      std::filesystem::create_directories(block_config_writes_at);
    }
    return r;
  }
  std::shared_ptr<FakeKeyring> fake_;
};

constexpr std::string_view kKinds[] = {"password", "passphrase", "privateKey"};

class Rollback : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fake_ = std::make_shared<FakeKeyring>();
    failing_ = std::make_shared<FailingKeyring>(fake_);
    platform::set_keyring_for_testing(failing_);
  }
  void TearDown() override {
    platform::set_keyring_for_testing(nullptr);
    StoreFixture::TearDown();
  }

  // Every account the scenarios touch, with its value now.
  std::map<std::string, std::optional<std::string>> secrets(const std::string& id) {
    std::map<std::string, std::optional<std::string>> out;
    std::vector<std::string> accounts;
    for (auto kind : kKinds) {
      accounts.push_back(connection_secret_account(id, kind));
      for (const char* user : {"ju", "ju2"}) {
        accounts.push_back(jump_host_secret_account(id, compute_hop_identity("j", user, 22), kind));
      }
    }
    for (const auto& a : accounts) out[a] = fake_->peek(kUserSecretService, a);
    return out;
  }

  void seed(const std::string& id, std::string_view kind, const char* value, const char* hop_user = nullptr) {
    const std::string account = hop_user ? jump_host_secret_account(id, compute_hop_identity("j", hop_user, 22), kind)
                                         : connection_secret_account(id, kind);
    ASSERT_TRUE(fake_->add(kUserSecretService, account, value).ok());
  }

  // The document in the file, whatever its layout.
  std::string document() { return to_ordered_json(on_disk()).dump(); }

  // Runs the save with a failure injected at keyring call n from now (and, with `onwards`, every call after).
  // Answers the error text, or nothing once n lies beyond the save's last keyring call.
  std::optional<std::string> save_failing_at(std::size_t n, bool onwards, ConnectionInput in) {
    if (onwards) fake_->fail_from_call(n);
    else fake_->fail_at_call(n);
    auto r = save_connection(*store_, std::move(in));
    fake_->clear_failures();
    if (r.ok()) return std::nullopt;
    return r.error();
  }

  std::shared_ptr<FakeKeyring> fake_;
  std::shared_ptr<FailingKeyring> failing_;
};

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
bool contains(const std::string& s, std::string_view p) { return s.find(p) != std::string::npos; }

TEST_F(Rollback, NewPasswordConnectionIsRemovedAndKeyringUnchanged) {
  write_config(R"({"connections":[],"settings":{"theme":"dark"}})");
  ConnectionInput in = input("h", "u");
  in.id = "new1";
  in.password = "S3cret-pw";
  in.passphrase = "S3cret-pp";
  const std::string config_before = document();
  const auto keyring_before = secrets("new1");
  std::size_t failures = 0;
  for (std::size_t n = 1;; ++n) {
    auto error = save_failing_at(n, false, in);
    if (!error) break;
    ++failures;
    SCOPED_TRACE(*error);
    EXPECT_TRUE(starts_with(*error, "Could not store the credentials of the new connection: credential "));
    EXPECT_TRUE(ends_with(*error, "; the connection was not saved"));
    EXPECT_FALSE(contains(*error, "also failed"));
    EXPECT_FALSE(contains(*error, "S3cret")) << "secret value in the message";
    EXPECT_EQ(document(), config_before);
    EXPECT_EQ(secrets("new1"), keyring_before);
    reopen();
    EXPECT_TRUE(store_->lock_config_data().value()->connections.empty());
  }
  EXPECT_GE(failures, 4u);  // two snapshot reads, at least two writes
  EXPECT_EQ(fake_->peek(kUserSecretService, connection_secret_account("new1", "password")), "S3cret-pw");
}

TEST_F(Rollback, FirstUpdateFailureNamesTheLabel) {
  ConnectionInput in = input("h", "u");
  in.password = "pw";
  // Call 1 is the snapshot read; call 2 is the first write of the password.
  auto error = save_failing_at(2, false, in);
  ASSERT_TRUE(error);
  EXPECT_TRUE(starts_with(*error, "Could not store the credentials of the new connection: credential update failed (password: "))
      << *error;
  auto snapshot_error = save_failing_at(1, false, in);
  ASSERT_TRUE(snapshot_error);
  EXPECT_TRUE(starts_with(*snapshot_error, "Could not store the credentials of the new connection: credential snapshot failed ("));
  EXPECT_TRUE(contains(*snapshot_error, "); no credential was changed; the connection was not saved")) << *snapshot_error;
}

TEST_F(Rollback, NewAgentConnectionStaysWithoutFlags) {
  ConnectionInput in = input("h", "u", "agent");
  in.id = "agent1";
  in.password = "pw";
  JumpHostInput j = hop("j", "ju");
  j.password = "jpw";
  in.jump = {j};
  const auto keyring_before = secrets("agent1");
  for (std::size_t n = 1;; ++n) {
    auto error = save_failing_at(n, false, in);
    if (!error) break;
    SCOPED_TRACE(*error);
    EXPECT_TRUE(starts_with(*error, "Configuration was saved, but the credential "));
    EXPECT_TRUE(ends_with(*error, "; this profile authenticates without the stored secret, so it remains available"));
    EXPECT_EQ(secrets("agent1"), keyring_before);
    const StoreData disk = on_disk();
    ASSERT_EQ(disk.connections.size(), 1u);
    EXPECT_FALSE(disk.connections[0].has_password);
    EXPECT_FALSE(disk.connections[0].jump.at(0).has_password);
    // The next try starts from the saved profile; take it away again.
    write_config(R"({"connections":[],"settings":{}})");
  }
}

constexpr const char* kExisting = R"({"connections":[{"id":"c1","name":"n","host":"h","port":22,"username":"u",
  "authType":"password","hasPassword":true,
  "jump":[{"host":"j","port":22,"username":"ju","authType":"password","hasPassword":true}]}],"settings":{}})";

TEST_F(Rollback, ExistingConnectionKeepsPreviousFlagsAndSecrets) {
  write_config(kExisting);
  seed("c1", "password", "old");
  seed("c1", "password", "hop-old", "ju");
  ConnectionInput in = input("h2", "u");
  in.id = "c1";
  in.clear_password = true;
  in.passphrase = "new-pp";
  JumpHostInput moved = hop("j", "ju2");  // a new identity: starts without secrets
  moved.password = "hop-new";
  JumpHostInput same = hop("j", "JU");
  same.passphrase = "x";
  in.jump = {moved, hop("other", "o"), same};
  const auto keyring_before = secrets("c1");
  for (std::size_t n = 1;; ++n) {
    auto error = save_failing_at(n, false, in);
    if (!error) break;
    SCOPED_TRACE(*error);
    EXPECT_TRUE(starts_with(*error, "Configuration was saved, but the credential "));
    EXPECT_TRUE(ends_with(*error, "; the profile keeps its previous credential flags \u2014 re-enter its credentials if they no longer work"));
    EXPECT_EQ(secrets("c1"), keyring_before);
    const StoreData disk = on_disk();
    ASSERT_EQ(disk.connections.size(), 1u);
    const auto& p = disk.connections[0];
    EXPECT_EQ(p.host, "h2");  // the configuration change stays
    EXPECT_TRUE(p.has_password);
    EXPECT_FALSE(p.has_passphrase);
    ASSERT_EQ(p.jump.size(), 3u);
    EXPECT_FALSE(p.jump[0].has_password);  // no stored hop with that identity
    EXPECT_TRUE(p.jump[2].has_password);   // flags of the stored hop with the same identity
    EXPECT_FALSE(p.jump[2].has_passphrase);
    write_config(kExisting);
  }
  // The save that went through: the cleared password is gone; the stored hop's identity is
  // still in the chain (hop 3), so its secret stays.
  EXPECT_EQ(fake_->peek(kUserSecretService, connection_secret_account("c1", "password")), std::nullopt);
  EXPECT_EQ(fake_->peek(kUserSecretService, jump_host_secret_account("c1", compute_hop_identity("j", "ju", 22), "password")),
            "hop-old");
}

TEST_F(Rollback, RestoreFailureIsReported) {
  write_config(kExisting);
  seed("c1", "password", "S3cret-old");
  ConnectionInput in = input("h", "u");
  in.id = "c1";
  in.password = "S3cret-new";
  // Read succeeds, everything after fails: the update and its restore.
  auto error = save_failing_at(2, true, in);
  ASSERT_TRUE(error);
  EXPECT_TRUE(starts_with(*error, "Configuration was saved, but the credential update failed (password: ")) << *error;
  EXPECT_TRUE(contains(*error, "), and restoring the previous credentials also failed (otl-vantle:connection:c1:password: "))
      << *error;
  EXPECT_TRUE(ends_with(*error, "; the profile keeps its previous credential flags \u2014 re-enter its credentials if they no longer work"));
  EXPECT_FALSE(contains(*error, "S3cret")) << "secret value in the message";

  // A new password connection whose restore fails is still removed from the file.
  write_config(R"({"connections":[],"settings":{}})");
  const std::string before = document();
  ConnectionInput fresh = input("h", "u");
  fresh.password = "pw";
  error = save_failing_at(2, true, fresh);
  ASSERT_TRUE(error);
  EXPECT_TRUE(starts_with(*error, "Could not store the credentials of the new connection: credential update failed (password: "));
  EXPECT_TRUE(contains(*error, "), and restoring the previous credentials also failed ("));
  EXPECT_TRUE(ends_with(*error, "; the connection was not saved"));
  EXPECT_EQ(document(), before);

  // A new agent connection whose restore fails keeps the flags it was written with: the
  // secrets are in an unknown state.
  ConnectionInput agent = input("h", "u", "agent");
  agent.password = "S3cret-pw";
  error = save_failing_at(2, true, agent);
  ASSERT_TRUE(error);
  EXPECT_TRUE(contains(*error, "also failed ("));
  EXPECT_TRUE(ends_with(*error, "; this profile authenticates without the stored secret, so it remains available"));
  EXPECT_TRUE(on_disk().connections.at(0).has_password);
}

TEST_F(Rollback, ConfigurationRepairFailureTexts) {
  failing_->block_config_writes_at = dir_ / "config.json.tmp";
  struct Case {
    const char* config;
    const char* id;
    const char* auth;
    const char* path;
    const char* start;
    const char* end;
  } cases[] = {
      {kExisting, "c1", "password", "",
       "Configuration was saved, but the credential update failed (password: ",
       "; the profile may report credentials that no longer exist \u2014 repair credentials before reconnecting"},
      {R"({"connections":[],"settings":{}})", "n1", "key", "/keys/id",
       "Configuration was saved, but the credential update failed (password: ",
       "; verify the connection before using it"},
      {R"({"connections":[],"settings":{}})", "n2", "password", "",
       "Could not store the credentials of the new connection (credential update failed (password: ",
       "; delete the connection before relying on it"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "config.json.tmp");
    write_config(c.config);
    ConnectionInput in = input("h", "u", c.auth);
    in.id = c.id;
    in.private_key_path = c.path;
    in.password = "pw";
    auto error = save_failing_at(2, false, in);
    ASSERT_TRUE(error) << c.id;
    EXPECT_TRUE(starts_with(*error, c.start)) << *error;
    EXPECT_TRUE(contains(*error, "failed (Could not write configuration: ")) << *error;
    EXPECT_TRUE(ends_with(*error, c.end)) << *error;
    // The profile as first written stays, flags and all.
    const StoreData disk = on_disk();
    ASSERT_EQ(disk.connections.size(), 1u);
    EXPECT_TRUE(disk.connections[0].has_password);
  }
  std::filesystem::remove_all(dir_ / "config.json.tmp");
}

}  // namespace
}  // namespace otl::store
