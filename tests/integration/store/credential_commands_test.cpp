// The credential commands as the page calls them: through the dispatcher, with the setup
// hook's default secrets directory, against the test run's keyring.
#include <gtest/gtest.h>

#include "otl/app/app.hpp"
#include "otl/core/json.hpp"
#include "otl/store/secret_store.hpp"
#include "shared_keyring.hpp"

namespace {

struct Settled : otl::InvokeResolver {
  bool resolved = false;
  std::string text;
  int count = 0;
  void resolve(std::string t) override { settle(true, std::move(t)); }
  void reject(std::string t) override { settle(false, std::move(t)); }
  void settle(bool ok, std::string t) {
    ++count;
    resolved = ok;
    text = std::move(t);
  }
};

// The credential commands are synchronous: they settle before the call returns.
std::shared_ptr<Settled> call(otl::app::App& app, const std::string& command, const otl::json::Json& args) {
  auto settled = std::make_shared<Settled>();
  otl::Invoke inv;
  inv.command = command;
  inv.body = args.dump();
  inv.resolver = settled;
  EXPECT_TRUE(otl::app::handle_invoke(app, inv));
  EXPECT_EQ(settled->count, 1) << command;
  return settled;
}

TEST(CredentialCommands, RunThroughTheDispatcherWithTheSetupsSecretsDirectory) {
  otl::test::TempDir data;
  otl::app::App app;
  otl::ShellContext shell;
  shell.app_data_dir = [&]() -> otl::Result<std::string> { return data.path().string(); };
  ASSERT_TRUE(otl::app::setup_app(app, shell).ok());
  ASSERT_EQ(otl::store::default_secrets_dir(), data.path() / "secrets");

  auto name = otl::test::unique_name("wired");
  auto set = call(app, "credential_set", {{"name", "  " + name + "  "}, {"value", std::string(3000, 'w')}});
  EXPECT_TRUE(set->resolved);
  EXPECT_EQ(set->text, "null");
  auto entry = otl::store::open_secret_entry(otl::store::kUserSecretService, name);
  EXPECT_TRUE(std::filesystem::exists(*otl::store::locate_secret_overflow_file(*entry)))
      << "a long value went to the data directory's secrets folder";

  auto exists = call(app, "credential_exists", {{"name", name}});
  EXPECT_TRUE(exists->resolved);
  EXPECT_EQ(exists->text, "true");

  auto reserved = call(app, "credential_exists", {{"name", "otl-vantle:connection:c1:password"}});
  EXPECT_FALSE(reserved->resolved);
  EXPECT_EQ(otl::json::Json::parse(reserved->text),
            (otl::json::Json{{"code", "credential"},
                             {"message", "Reserved internal credential names cannot be accessed through secret commands"}}));

  auto missing_value = call(app, "credential_set", {{"name", name}});
  EXPECT_FALSE(missing_value->resolved);
  EXPECT_TRUE(otl::json::Json::parse(missing_value->text).is_string()) << "a decoding refusal is plain text";

  auto deleted = call(app, "credential_delete", {{"name", name}});
  EXPECT_TRUE(deleted->resolved);
  EXPECT_EQ(deleted->text, "null");
  EXPECT_EQ(call(app, "credential_exists", {{"name", name}})->text, "false");
  otl::store::set_default_secrets_dir(std::nullopt);
}

}  // namespace
