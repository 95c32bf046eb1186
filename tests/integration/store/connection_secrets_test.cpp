// Connection saves against the real keyring of the test run: secrets stored, kept across a
// hop reorder, dropped with an identity that left the chain, deleted by empty values and
// clear flags, long values in overflow files.
#include "otl/core/json.hpp"
#include "otl/store/connection_save.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/store/secret_store.hpp"
#include "store_fixture.hpp"

namespace otl::store {
namespace {

class RealKeyringSave : public testing::StoreFixture {
 protected:
  void TearDown() override {
    // The keyring outlives the test: take away whatever this connection left there.
    for (const auto& account : touched_) (void)delete_named_secret(dir_ / "secrets", account);
    StoreFixture::TearDown();
  }
  std::optional<std::string> secret(const std::string& account) {
    touched_.push_back(account);
    auto r = read_named_secret(dir_ / "secrets", account);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
  }
  std::string hop_account(const char* host, const char* user, const char* kind) {
    return jump_host_secret_account(id_, compute_hop_identity(host, user, 22), kind);
  }
  ConnectionProfile save(ConnectionInput in) {
    in.id = id_;
    auto answer = connection_save_command(slot_, std::move(in));
    EXPECT_TRUE(answer.ok()) << answer.error();
    if (!answer.ok()) return {};
    auto profile = json::read_document<ConnectionProfile>(*answer);
    EXPECT_TRUE(profile.ok());
    id_ = profile->id;
    return *profile;
  }
  std::string id_;
  std::vector<std::string> touched_;
};

TEST_F(RealKeyringSave, SecretsFollowTheHopIdentity) {
  const std::string long_key(3000, 'K');
  ConnectionInput in = input("target.example", "me", "key");
  in.password = "S3cret-pw";
  in.private_key = "S3cret-key";
  JumpHostInput a = hop("j1", "u1");
  a.password = "S3cret-a";
  JumpHostInput b = hop("j2", "u2");
  b.auth_type = "key";
  b.private_key = long_key;
  in.jump = {a, b};
  ConnectionProfile p = save(in);
  ASSERT_FALSE(id_.empty());
  EXPECT_TRUE(p.has_password && p.has_private_key && !p.has_passphrase);
  EXPECT_TRUE(p.jump.at(0).has_password);
  EXPECT_TRUE(p.jump.at(1).has_private_key);
  EXPECT_EQ(secret(connection_secret_account(id_, "password")), "S3cret-pw");
  EXPECT_EQ(secret(connection_secret_account(id_, "privateKey")), "S3cret-key");
  EXPECT_EQ(secret(hop_account("j1", "u1", "password")), "S3cret-a");
  EXPECT_EQ(secret(hop_account("j2", "u2", "privateKey")), long_key);
  auto entry = open_named_secret_entry(dir_ / "secrets", hop_account("j2", "u2", "privateKey"));
  ASSERT_TRUE(entry.ok());
  const auto overflow = locate_secret_overflow_file(*entry);
  ASSERT_TRUE(overflow);
  EXPECT_TRUE(std::filesystem::exists(*overflow));
  EXPECT_EQ(config_bytes().find("S3cret"), std::string::npos);

  // Reordered hops keep their secrets: no secret field is sent.
  ConnectionInput reorder = input("target.example", "me", "key");
  JumpHostInput b2 = hop("J2", "U2");
  b2.auth_type = "key";
  reorder.jump = {b2, hop("j1", "u1")};
  p = save(reorder);
  EXPECT_TRUE(p.jump.at(0).has_private_key);
  EXPECT_TRUE(p.jump.at(1).has_password);
  EXPECT_TRUE(p.has_password && p.has_private_key);
  EXPECT_EQ(secret(hop_account("j1", "u1", "password")), "S3cret-a");
  EXPECT_EQ(secret(hop_account("j2", "u2", "privateKey")), long_key);

  // A changed user is a new identity: no secrets, and the old identity's are deleted.
  ConnectionInput renamed = reorder;
  renamed.jump[1].username = "u1-new";
  renamed.jump[1].passphrase = "";  // an empty value on an empty set changes nothing stored
  p = save(renamed);
  EXPECT_FALSE(p.jump.at(1).has_password);
  EXPECT_FALSE(p.jump.at(1).has_passphrase);
  EXPECT_EQ(secret(hop_account("j1", "u1", "password")), std::nullopt);
  EXPECT_EQ(secret(hop_account("j1", "u1-new", "password")), std::nullopt);
  EXPECT_EQ(secret(hop_account("j2", "u2", "privateKey")), long_key);

  // An empty value and a clear flag delete; the overflow file goes with its secret.
  ConnectionInput cleared = renamed;
  cleared.password = "";
  cleared.private_key_path = "/keys/id";
  cleared.clear_private_key = true;
  cleared.jump[0].clear_private_key = true;
  cleared.jump[0].private_key_path = "/keys/hop";
  p = save(cleared);
  EXPECT_FALSE(p.has_password || p.has_private_key || p.jump.at(0).has_private_key);
  EXPECT_EQ(secret(connection_secret_account(id_, "password")), std::nullopt);
  EXPECT_EQ(secret(connection_secret_account(id_, "privateKey")), std::nullopt);
  EXPECT_EQ(secret(hop_account("j2", "u2", "privateKey")), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*overflow));
}

}  // namespace
}  // namespace otl::store
