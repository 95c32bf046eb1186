// The credential commands as the page calls them: through the dispatcher, with the setup
// hook's default secrets directory, against the test run's keyring.
#include <gtest/gtest.h>

#include "otl/app/app.hpp"
#include "otl/core/json.hpp"
#include "otl/store/secret_store.hpp"
#include "otl/test/app_driver.hpp"
#include "shared_keyring.hpp"

namespace {

// The credential commands are synchronous: they settle before the call returns, so the wait
// has no time to give.
otl::test::support::Answer call(otl::app::App& app, const std::string& command, const otl::json::Json& args) {
  return otl::test::support::call_on(app, command, args, std::chrono::seconds(0));
}

// Follows one credential through set, exists and delete, with two refused calls in between. The
// app is set up on a temporary data directory first, because setup derives the default secrets
// directory from it.
TEST(CredentialCommands, RunThroughTheDispatcherWithTheSetupsSecretsDirectory) {
  otl::test::TempDir data;
  otl::app::App app;
  otl::ShellContext shell;
  shell.app_data_dir = [&]() -> otl::Result<std::string> { return data.path().string(); };
  ASSERT_TRUE(otl::app::setup_app(app, shell).ok());
  ASSERT_EQ(otl::store::default_secrets_dir(), data.path() / "secrets");

  auto name = otl::test::unique_name("wired");
  // The name is sent with blanks around it and looked up without them below, so the lookup
  // succeeds only if the command trims. The 3000-character value is long enough to be put in an
  // overflow file.
  auto set = call(app, "credential_set", {{"name", "  " + name + "  "}, {"value", std::string(3000, 'w')}});
  EXPECT_TRUE(set.resolved);
  EXPECT_EQ(set.value, nullptr);
  auto entry = otl::store::open_secret_entry(otl::store::kUserSecretService, name);
  EXPECT_TRUE(std::filesystem::exists(*otl::store::locate_secret_overflow_file(*entry)))
      << "a long value went to the data directory's secrets folder";

  auto exists = call(app, "credential_exists", {{"name", name}});
  EXPECT_TRUE(exists.resolved);
  EXPECT_EQ(exists.value, true);

  // A refusal by the command itself rejects with an object of code and message, compared here as a
  // whole.
  auto reserved = call(app, "credential_exists", {{"name", "otl-vantle:connection:c1:password"}});
  EXPECT_FALSE(reserved.resolved);
  EXPECT_EQ(reserved.value,
            (otl::json::Json{{"code", "credential"},
                             {"message", "Reserved internal credential names cannot be accessed through secret commands"}}));

  // Without a value the arguments cannot be decoded, so the rejection is a bare string and not the
  // object above.
  auto missing_value = call(app, "credential_set", {{"name", name}});
  EXPECT_FALSE(missing_value.resolved);
  EXPECT_TRUE(missing_value.value.is_string()) << "a decoding refusal is plain text";

  auto deleted = call(app, "credential_delete", {{"name", name}});
  EXPECT_TRUE(deleted.resolved);
  EXPECT_EQ(deleted.value, nullptr);
  EXPECT_EQ(call(app, "credential_exists", {{"name", name}}).value, false);
  // The default directory is shared state that outlives this test, while its temporary directory
  // does not.
  otl::store::set_default_secrets_dir(std::nullopt);
}

}  // namespace
