// The save without secret failures: validation, the stored profile, the commands. The fake
// keyring is installed only to prove that a save without secret fields never reaches it.
#include <memory>
#include <regex>

#include "otl/core/error.hpp"
#include "otl/test/fake_keyring.hpp"
#include "otl/store/connection_save.hpp"
#include "otl/store/connection_validation.hpp"
#include "store_fixture.hpp"

namespace otl::store {
namespace {

// Gives each test a fresh fake keyring in place of the process-wide one. Set-up and tear-down
// nest: the base fixture is ready before the hook is set, and the hook is cleared before the base
// tears down.
class Save : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    keyring_ = std::make_shared<otl::test::support::FakeKeyring>();
    platform::set_keyring_for_testing(keyring_);
  }
  void TearDown() override {
    // Runs before the base tear-down so that the fake of this test is not still installed when the
    // next test starts.
    platform::set_keyring_for_testing(nullptr);
    StoreFixture::TearDown();
  }
  // Shared with the hook. The test keeps its own reference so that it can still read the call
  // count after a save.
  std::shared_ptr<otl::test::support::FakeKeyring> keyring_;
};

// A profile with stored key flags, as an earlier save would have left it.
constexpr const char* kStoredKeyConfig = R"({"connections":[
  {"id":"c1","name":"one","host":"h","port":22,"username":"u","authType":"key","hasPrivateKey":true,
   "restoreForwards":false,"agent":"/old/agent",
   "forwards":[{"id":"f1","type":"dynamic","bindHost":"127.0.0.1","bindPort":1080}],
   "jump":[{"host":"j","port":22,"username":"ju","authType":"key","hasPrivateKey":true,"hasPassword":true}]},
  {"id":"c2","name":"two","host":"h2","port":22,"username":"u","authType":"agent"}],
  "settings":{"theme":"dark"}})";

TEST_F(Save, NewProfileGetsIdNameAndDefaults) {
  ConnectionInput in = input(" 192.0.2.10 ", " root ");
  in.port = 2222;
  in.name = "   ";
  in.agent = " /run/agent.sock ";
  in.home_dir = " ~/src ";
  auto saved = save_connection(*store_, in);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The first id of this process ends in -1.
  EXPECT_TRUE(std::regex_match(saved->id, std::regex("conn-[0-9]+-1"))) << saved->id;
  EXPECT_EQ(saved->name, "root@192.0.2.10:2222");
  EXPECT_EQ(saved->host, "192.0.2.10");
  EXPECT_EQ(saved->agent, "/run/agent.sock");
  EXPECT_EQ(saved->home_dir, "~/src");
  EXPECT_TRUE(saved->restore_forwards);
  EXPECT_FALSE(saved->has_password);
  // Comparing the serialized forms covers each serialized field at once: what the call returned
  // must be what a fresh read of the file gives.
  EXPECT_EQ(serialize_connection_profile(on_disk().connections.at(0)), serialize_connection_profile(*saved));
  EXPECT_EQ(keyring_->calls(), 0u);

  // Only the counter at the end is pinned, as the digits before it may differ between runs.
  auto second = save_connection(*store_, input("h", "u"));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(std::regex_match(second->id, std::regex("conn-[0-9]+-2"))) << second->id;
}

// Saving over c1 mixes two sources. Name, agent and the list of hops come from the input; the
// position in the file, the forwards, the restore flag and the key flags come from the stored
// profile, which is found by the trimmed id.
TEST_F(Save, ExistingProfileKeepsPlaceForwardsAndRestoreFlag) {
  write_config(kStoredKeyConfig);
  // Key authentication with neither a path nor content is accepted here only because c1 already
  // has a stored key.
  ConnectionInput in = input("h", "u", "key");
  in.id = "  c1 ";
  in.name = "renamed";
  // J and JU against the stored j and ju: letter case does not matter when hops are matched.
  JumpHostInput j = hop("J", "JU");  // same identity as the stored hop
  j.auth_type = "key";
  in.jump = {j};
  auto saved = save_connection(*store_, in);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const StoreData disk = on_disk();
  ASSERT_EQ(disk.connections.size(), 2u);
  EXPECT_EQ(disk.connections[0].id, "c1");
  EXPECT_EQ(disk.connections[0].name, "renamed");
  // A new profile gets true, as the test above shows, so false can only have come from the stored
  // profile.
  EXPECT_FALSE(disk.connections[0].restore_forwards);
  ASSERT_EQ(disk.connections[0].forwards.size(), 1u);
  EXPECT_EQ(disk.connections[0].agent, "");  // the input's value, blank when absent
  EXPECT_TRUE(disk.connections[0].has_private_key);
  ASSERT_EQ(disk.connections[0].jump.size(), 1u);
  EXPECT_TRUE(disk.connections[0].jump[0].has_private_key);  // flags follow the hop's identity
  EXPECT_TRUE(disk.connections[0].jump[0].has_password);
  EXPECT_EQ(disk.connections[1].id, "c2");
  // Settings live beside the connections in the same file, so rewriting the profiles must carry
  // them over unchanged.
  EXPECT_EQ(disk.settings, json::Json::parse(R"({"theme":"dark"})"));

  // An id no profile has is appended under its trimmed form.
  ConnectionInput fresh = input("h3", "u", "agent");
  fresh.id = " chosen ";
  ASSERT_TRUE(save_connection(*store_, fresh).ok());
  EXPECT_EQ(on_disk().connections.at(2).id, "chosen");
}

// Each row must fail with its exact message, and the code is derived from that text alone, so
// rewording a message can change its code. The rows with "Key", "PASSWORD" and "TOFU" show that
// these values are matched with their letter case.
TEST_F(Save, ValidationMessagesAndCodes) {
  write_config(kStoredKeyConfig);
  const std::string before = config_bytes();
  // Starts from an input that is otherwise acceptable and changes only what the row is about, so
  // that no other rule can reject it first.
  auto with = [](auto change) {
    ConnectionInput in = input("t", "u");
    change(in);
    return in;
  };
  // One byte too many. The save at exactly the limit further down succeeds, so the limit itself is
  // allowed.
  std::string big(kMaxPrivateKeyBytes + 1, 'k');
  struct Case {
    ConnectionInput in;
    const char* message;
    const char* code;
  } cases[] = {
      {with([](auto& in) { in.host = " "; }), "Host and username must not be empty", "validation"},
      {with([](auto& in) { in.username = ""; }), "Host and username must not be empty", "validation"},
      {with([](auto& in) { in.port = 0; }), "Port must be between 1 and 65535", "validation"},
      {with([](auto& in) { in.auth_type = "Key"; }), "Authentication type must be password, key, or agent",
       "authentication"},
      {with([](auto& in) { in.auth_type = "PASSWORD"; }), "Authentication type must be password, key, or agent",
       "authentication"},
      {with([](auto& in) { in.host_key_policy = "TOFU"; }), "Host key policy must be tofu, strict, or accept",
       "host_key"},
      {with([&](auto& in) { in.private_key = big; }), "Private key content exceeds the 1 MiB limit", "internal"},
      {with([](auto& in) { in.jump = {hop("a", "u"), hop("b", "u"), hop("c", "u"), hop("d", "u"), hop("e", "u")}; }),
       "ProxyJump chain must not exceed 4 hops", "validation"},
      {with([](auto& in) { in.jump = {hop("t", "other")}; }),
       "Jump host 1: hop must not point at the connection target", "validation"},
      {with([](auto& in) {
         // The ports and the destination are filled in, which leaves the blank bind host as the
         // only reason to refuse.
         ForwardDefinition f{"f", "local", " ", 1, "d", 2, ""};
         in.forwards = std::vector<ForwardDefinition>{f};
       }),
       "Forward bind host must not be empty", "validation"},
      {with([](auto& in) { in.auth_type = "key"; }), "Private key path or key content is required", "validation"},
      {with([](auto& in) {
         in.auth_type = "key";
         // Content that is present but empty counts the same as no content.
         in.private_key = "";
       }),
       "Private key path or key content is required", "validation"},
      // The stored key counts only for its own profile and only when it is not cleared.
      {with([](auto& in) {
         // c1 has a stored key that would satisfy the rule, but the clear flag takes it out of
         // account, so no key is left.
         in.id = "c1";
         in.auth_type = "key";
         in.clear_private_key = true;
       }),
       "Private key path or key content is required", "validation"},
      {with([](auto& in) {
         // The same for a hop: j and ju match the stored hop with a key, and clearing it leaves
         // nothing. Hops are numbered from 1 in messages.
         JumpHostInput j = hop("j", "ju");
         j.auth_type = "key";
         j.clear_private_key = true;
         in.id = "c1";
         in.jump = {j};
       }),
       "Jump host 1: private key path or key content is required", "validation"},
  };
  for (auto& c : cases) {
    auto r = save_connection(*store_, c.in);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(classify_session_error(r.error()).code, c.code) << c.message;
  }
  // One comparison after the loop covers all rows: a rejected save must not touch the file.
  EXPECT_EQ(config_bytes(), before);
  // Has to stay ahead of the at_limit save, which does carry key content.
  EXPECT_EQ(keyring_->calls(), 0u);

  // Limits and stored keys that pass.
  ConnectionInput at_limit = input("t", "u");
  at_limit.private_key = std::string(kMaxPrivateKeyBytes, 'k');
  auto limit = save_connection(*store_, at_limit);
  ASSERT_TRUE(limit.ok()) << limit.error();
  EXPECT_TRUE(limit->has_private_key);
  ConnectionInput stored = input("h", "u", "key");
  stored.id = "c1";
  // Blanks around the host and different letter case still lead to the stored hop j/ju, whose key
  // makes this save valid.
  JumpHostInput j = hop(" J ", "Ju");
  j.auth_type = "key";
  stored.jump = {j};
  auto r = save_connection(*store_, stored);
  EXPECT_TRUE(r.ok()) << r.error();

  // Two stored hops of one identity: a key stored for either counts.
  write_config(R"({"connections":[{"id":"c3","name":"n","host":"h","port":22,"username":"u","authType":"agent",
    "jump":[{"host":"j","port":22,"username":"ju","authType":"key","privateKeyPath":"/k"},
            {"host":"x","port":22,"username":"u","authType":"agent"},
            {"host":"j","port":22,"username":"ju","authType":"key","hasPrivateKey":true}]}],"settings":{}})");
  ConnectionInput twice = input("h", "u", "agent");
  twice.id = "c3";
  // The first stored j/ju has only a path and the third entry has the key flag. This hop brings
  // neither path nor content, so it passes only if the search does not stop at the first match.
  JumpHostInput k = hop("j", "ju");
  k.auth_type = "key";
  twice.jump = {k};
  r = save_connection(*store_, twice);
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(Save, ForwardsSaveReplacesOnlyForwards) {
  write_config(kStoredKeyConfig);
  // Whole rows from the page: keys the record does not have are ignored.
  auto rows = json::read_document<std::vector<ForwardDefinition>>(
      R"([{"id":"a","type":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db","destPort":5432,
           "status":"running","error":null},
          {"id":"b","type":"dynamic","bindHost":" ","bindPort":0}])");
  ASSERT_TRUE(rows.ok()) << rows.error();
  // Row b is accepted with a blank bind host and port 0, while the local forward further down is
  // refused for its blank bind host. The answer shows that the blank is stored as given and that
  // absent fields are written as "" or 0.
  auto answer = forwards_save_command(slot_, "c1", *rows);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer,
            R"([{"id":"a","type":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db","destPort":5432,"group":""},)"
            R"({"id":"b","type":"dynamic","bindHost":" ","bindPort":0,"destHost":"","destPort":0,"group":""}])");
  StoreData disk = on_disk();
  EXPECT_EQ(serialize_forward_list(disk.connections[0].forwards), *answer);
  // With the forwards emptied on both sides, any other difference in either profile would show in
  // the comparison.
  disk.connections[0].forwards.clear();
  StoreData before = *parse_store_data(kStoredKeyConfig);
  before.connections[0].forwards.clear();
  EXPECT_EQ(serialize_connection_list(disk.connections), serialize_connection_list(before.connections));

  // Taken after the good save, as the two refused calls below must leave exactly these bytes.
  const std::string after_save = config_bytes();
  ForwardDefinition bad{"x", "local", " ", 1, "d", 2, ""};
  auto invalid = forwards_save_command(slot_, "c1", {bad});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Forward bind host must not be empty");
  // Ids are compared with their letter case, unlike hop identities, so C1 does not find c1. The
  // empty list holds no invalid row, which leaves the id as the cause.
  auto missing = forwards_save_command(slot_, "C1", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Connection not found: C1");
  EXPECT_EQ(classify_session_error(missing.error()).code, "internal");
  EXPECT_EQ(config_bytes(), after_save);
}

// c1 is stored with false and turned on, and c2 has no stored flag and is turned off, so both
// values are seen to reach the file.
TEST_F(Save, SetRestoreForwards) {
  write_config(kStoredKeyConfig);
  ASSERT_TRUE(connection_set_restore_forwards_command(slot_, "c1", true).ok());
  EXPECT_TRUE(on_disk().connections[0].restore_forwards);
  ASSERT_TRUE(connection_set_restore_forwards_command(slot_, "c2", false).ok());
  EXPECT_FALSE(on_disk().connections[1].restore_forwards);
  auto missing = connection_set_restore_forwards_command(slot_, "nope", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Connection not found: nope");
}

// Both saves use the same slot. If the second one built on what the first left in memory, profile
// a would come back; instead the file must hold just "other" and the new profile.
TEST_F(Save, CommandSeesChangesOfAnotherProcessAndAnswersCompactProfile) {
  auto first = connection_save_command(slot_, input("a", "u", "agent"));
  ASSERT_TRUE(first.ok()) << first.error();
  // Another process rewrites the file; the next save starts from that content.
  std::ofstream(config_path(), std::ios::trunc)
      << R"({"connections":[{"id":"other","name":"o","host":"o","port":22,"username":"u","authType":"agent"}],"settings":{}})";
  // The temporary stream above closes at the end of its statement, so the whole text is in the
  // file before this save reads it.
  auto second = connection_save_command(slot_, input("b", "u", "agent"));
  ASSERT_TRUE(second.ok()) << second.error();
  const StoreData disk = on_disk();
  ASSERT_EQ(disk.connections.size(), 2u);
  EXPECT_EQ(disk.connections[0].id, "other");
  // The new profile is appended after "other", hence index 1, and the command answers with its
  // JSON text on a single line.
  EXPECT_EQ(*second, serialize_connection_profile(disk.connections[1]));
  EXPECT_EQ(second->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace otl::store
