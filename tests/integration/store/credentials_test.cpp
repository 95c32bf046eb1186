// The credential command bodies against the test run's real keyring.
#include <gtest/gtest.h>

#include "otl/store/credentials.hpp"
#include "otl/store/secret_store.hpp"
#include "shared_keyring.hpp"

namespace {

using namespace otl::store;

// Gives nothing for a success and the decoded command error for a failure, so
// ASSERT_FALSE(error_of(...)) below reads as "the call succeeded".
template <class T>
std::optional<otl::AppError> error_of(const otl::Result<T>& r) {
  if (!r) return otl::command_error_from_text(r.error());
  return std::nullopt;
}

// Points the default secrets directory at a fresh one for each test. dir_ is destroyed after
// TearDown has run, so the default does not outlast the directory it names.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override { set_default_secrets_dir(dir_.path() / "secrets"); }
  void TearDown() override { set_default_secrets_dir(std::nullopt); }
  otl::test::TempDir dir_;
};

TEST_F(Credentials, NamesAreTrimmedAndValuesStoredAsGiven) {
  auto name = otl::test::unique_name("cred");
  ASSERT_FALSE(error_of(credential_set("  " + name + "  ", "hunter2")));
  EXPECT_EQ(otl::test::secret_tool_lookup("otl-vantle-user", name), "hunter2");
  EXPECT_EQ(*credential_exists(name), true);
  EXPECT_EQ(*credential_exists("\t" + name + "\u3000"), true) << "Unicode white space is trimmed";

  ASSERT_FALSE(error_of(credential_set(name, "")));
  EXPECT_EQ(*credential_exists(name), true) << "an empty value is stored, not a deletion";

  // At 5000 characters the value replaces the short one but moves to a file. The outside lookup
  // therefore finds no plain value under the name, while the command still reports that it exists.
  ASSERT_FALSE(error_of(credential_set(name, std::string(5000, 'L'))));
  EXPECT_FALSE(otl::test::secret_tool_lookup("otl-vantle-user", name).has_value());
  EXPECT_EQ(*credential_exists(name), true) << "answered from the overflow file";

  EXPECT_FALSE(error_of(credential_delete(name)));
  EXPECT_FALSE(error_of(credential_delete(name))) << "deleting twice succeeds";
  EXPECT_EQ(*credential_exists(name), false);
}

// Each refused name goes through check_secret_name and then all three commands, which must give
// the same message. The cases show that surrounding blanks and letter case do not get a reserved
// name through, and that host-key names have their own message.
TEST_F(Credentials, EmptyAndReservedNamesAreRefusedWithCodeCredential) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::string hostkey = "Reserved host-key credential names cannot be accessed through secret commands";
  const std::string internal = "Reserved internal credential names cannot be accessed through secret commands";
  const Case cases[] = {
      {"   ", "Credential name must not be empty"},
      {"", "Credential name must not be empty"},
      {"otl-vantle-poc:hostkey:example.com:22", hostkey},
      {"OTL-Vantle-Internal:HostKey:V1:example.com:22", hostkey},
      {"  otl-vantle-internal:hostkey:v1:x", hostkey},
      {"otl-vantle:connection:c1:password", internal},
      {" OTL-VANTLE:connection:c1:jump:0123:privateKey", internal},
      {"otl-vantle-anything", internal},
  };
  for (const auto& c : cases) {
    auto checked = check_secret_name(c.name);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), c.message);
    for (const auto& e : {error_of(credential_set(c.name, "refused-value")), error_of(credential_delete(c.name)),
                                   error_of(credential_exists(c.name))}) {
      ASSERT_TRUE(e.has_value()) << c.name;
      EXPECT_EQ(e->code, "credential");
      EXPECT_EQ(e->message, c.message);
    }
  }
  // Reserved prefixes count only at the start of the name, so one further in is accepted. The bare
  // "otl-vantle" passes too: the refused names have a colon or hyphen after it. Accepted names
  // come back unchanged.
  for (std::string accepted : {"my-otl-vantle:connection:x", "x otl-vantle-internal:hostkey:v1:", "otl-vantle"}) {
    EXPECT_EQ(check_secret_name(accepted).value(), accepted);
  }
}

// Stores a connection secret directly through the store, then shows that the commands can neither
// replace, delete nor detect it. The final read proves that the refused set and delete left the
// value alone.
TEST_F(Credentials, SavedConnectionSecretsAreOutOfReach) {
  auto account = connection_secret_account(otl::test::unique_name("conn"), "password");
  auto entry = *open_named_secret_entry(dir_.path() / "conn-secrets", account);
  ASSERT_TRUE(write_secret(entry, "saved-password").ok());

  EXPECT_TRUE(error_of(credential_set(account, "overwritten")));
  EXPECT_TRUE(error_of(credential_delete(account)));
  EXPECT_TRUE(error_of(credential_exists(account))) << "not even probing";
  EXPECT_EQ(read_secret(entry)->value(), "saved-password");
  // Clean-up must use the store as well, since credential_delete refuses this account.
  EXPECT_TRUE(delete_secret(entry).ok());
}

TEST_F(Credentials, FailuresCarryTheMessageButNeverTheValue) {
  // Undoes SetUp for this test: a value too long for the keyring entry then has no directory to go
  // to, and the set must fail.
  set_default_secrets_dir(std::nullopt);
  auto name = otl::test::unique_name("nodir");
  // The marker at the front makes the value easy to search for in the error text below.
  const std::string value = "V4lue-" + std::string(3000, 'q');
  auto e = error_of(credential_set(name, value));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "credential");
  EXPECT_EQ(e->message, "The encrypted secret store is not configured");
  EXPECT_FALSE(e->details.has_value());
  EXPECT_EQ(*credential_exists(name), false) << "a failed set stores nothing";

  // A name the keyring cannot address is refused when the entry is opened.
  auto unaddressable = error_of(credential_set("bad\xff", value));
  ASSERT_TRUE(unaddressable.has_value());
  EXPECT_EQ(unaddressable->code, "credential");
  EXPECT_TRUE(unaddressable->message.starts_with("Could not open credential: ")) << unaddressable->message;
  EXPECT_EQ(unaddressable->message.find("V4lue"), std::string::npos);
}

}  // namespace
