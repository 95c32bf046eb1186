// The overflow master key, on a keyring of the test's own: the shared keyring's key serves
// every other test and must not be changed under them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "private_session.hpp"
#include "probe.hpp"

namespace {

using otl::test::PrivateSession;
using otl::test::Probe;

// Gives each test its own bus and keyring, reached through a probe child because the child's
// environment decides which bus it talks to. probe_ is declared after session_, so it is destroyed
// first, while the bus is still running.
class MasterKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns only once the default collection answers, so the probe's first command already finds
    // a working keyring.
    session_.start_keyring();
    probe_ = std::make_unique<Probe>(session_.environment(), session_.dir() / "probe.log");
    dir_ = (session_.dir() / "secrets").string();
  }
  std::string call(const std::string& line) { return probe_->call(line).outcome; }
  // Removes first because add refuses to replace an existing item. The value travels on the
  // probe's command line, where a backslash followed by n becomes a line feed.
  void set_master(const std::string& value) {
    ASSERT_EQ(call("remove otl-vantle-master overflow-v1"), "ok");
    ASSERT_EQ(call("add otl-vantle-master overflow-v1 " + value), "ok");
  }
  std::string log() {
    std::ifstream in(probe_->log());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  PrivateSession session_;
  std::unique_ptr<Probe> probe_;
  std::string dir_;
};

TEST_F(MasterKey, CreatedByTheFirstOverflowWriteAsLowerCaseHex) {
  ASSERT_TRUE(call("find otl-vantle-master overflow-v1").starts_with("error not_found"));
  // 2049 characters are too long for a keyring item, so this write needs the master key and
  // creates it.
  ASSERT_EQ(call("writen otl-vantle-user long " + dir_ + " 2049"), "ok");
  auto key = call("find otl-vantle-master overflow-v1");
  ASSERT_TRUE(key.starts_with("ok "));
  // Drops the "ok " prefix; the 64 hex digits left stand for 32 bytes.
  auto hex = key.substr(3);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(call("read otl-vantle-user long " + dir_), "ok " + std::string(2049, 'x'));
  // Not rotated by later writes.
  ASSERT_EQ(call("writen otl-vantle-user other " + dir_ + " 3000"), "ok");
  EXPECT_EQ(call("find otl-vantle-master overflow-v1"), key);
}

// The overflow file is written once and only the keyring item changes between cases. A successful
// read therefore shows that the stored form was reduced to the very same key.
TEST_F(MasterKey, StoredKeysAreCheckedBeforeUse) {
  ASSERT_EQ(call("writen otl-vantle-user long " + dir_ + " 2049"), "ok");
  auto hex = call("find otl-vantle-master overflow-v1").substr(3);
  struct Case {
    std::string stored;
    std::string outcome;
  };
  std::string upper = hex;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A real line feed would end the probe's command, so it is sent escaped. The probe strips just
  // the one separating space, so both leading spaces reach the keyring. 63 digits fail on length
  // and the message gives the count; 63 digits plus "g" have the right length and fail on the
  // digit.
  const Case cases[] = {
      {hex + "\\n", "ok " + std::string(2049, 'x')},
      {"  " + hex + "\t", "ok " + std::string(2049, 'x')},
      {upper, "ok " + std::string(2049, 'x')},
      {hex.substr(0, 63),
       "error store The overflow master key in the platform keyring is corrupt (expected 64 hex characters, found "
       "63); encrypted secrets cannot be read"},
      {hex.substr(0, 63) + "g",
       "error store The overflow master key in the platform keyring is corrupt; encrypted secrets cannot be read"},
  };
  for (const auto& c : cases) {
    set_master(c.stored);
    EXPECT_EQ(call("read otl-vantle-user long " + dir_), c.outcome) << c.stored;
  }
  set_master(hex.substr(0, 63));
  EXPECT_TRUE(call("writen otl-vantle-user long " + dir_ + " 4000").starts_with("error store The overflow master key"))
      << "a corrupt key is never replaced by a write";
  EXPECT_EQ(call("find otl-vantle-master overflow-v1"), "ok " + hex.substr(0, 63));
}

// A read that finds no master key creates a fresh one and then fails to decrypt, since the file
// was sealed under the old key. Removing the key therefore loses the overflow secrets for good,
// even though a key exists again afterwards.
TEST_F(MasterKey, AMissingKeyMakesOverflowFilesUnreadable) {
  ASSERT_EQ(call("writen otl-vantle-user long " + dir_ + " 2049"), "ok");
  auto old_key = call("find otl-vantle-master overflow-v1");
  ASSERT_EQ(call("remove otl-vantle-master overflow-v1"), "ok");
  EXPECT_EQ(call("read otl-vantle-user long " + dir_),
            "error store Could not decrypt the overflow secret: the master key is missing, the file was tampered "
            "with, or it belongs to a different credential");
  auto new_key = call("find otl-vantle-master overflow-v1");
  EXPECT_TRUE(new_key.starts_with("ok ")) << "the read created a new key";
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(log().find("xxxxxxxx"), std::string::npos);
}

TEST_F(MasterKey, LockedKeyringFailsOverflowReadsAndWritesWithoutTheValue) {
  // Creates the master key before the keyring is locked, so the failure below comes from the lock
  // and not from a missing key.
  ASSERT_EQ(call("writen otl-vantle-user long " + dir_ + " 2049"), "ok");
  session_.lock_keyring();
  EXPECT_EQ(call("masterkey"),
            "error store Could not read the overflow master key from the platform keyring: The keyring is locked; "
            "unlock it and try again");
  auto write = call("write otl-vantle-user long " + dir_ + " secretvalue-that-must-not-leak");
  // The value has 30 characters and goes to the keyring item itself, so the error speaks of saving
  // the credential and not of the master key as above.
  EXPECT_EQ(write, "error store Could not save credential: The keyring is locked; unlock it and try again");
  EXPECT_EQ(log().find("secretvalue"), std::string::npos);
}

}  // namespace
