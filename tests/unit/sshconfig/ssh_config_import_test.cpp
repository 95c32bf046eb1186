// Import of chosen aliases into a configuration store on real files.
#include <regex>

#include "otl/core/error.hpp"
#include "otl/sshconfig/ssh_config.hpp"
#include "temp_home.hpp"

namespace otl::sshconfig {
namespace {

// Runs each test with a store slot that is already filled, while data/config.json does not exist
// yet. The first successful save has to create that file, which lets a test prove that nothing was
// saved by checking that it is still absent.
class Import : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(root_ / "data/secrets");
    auto slot = slot_.lock();
    ASSERT_TRUE(slot.ok());
    **slot = store::make_config_store(root_ / "data/config.json", root_ / "data/secrets", {}, std::nullopt);
  }
  // Generated ids differ run by run.
  static std::string mask_ids(const std::string& json_text) {
    // Turns an id such as conn-12-3 into conn-*, keeping its kind. Parsing and dumping first evens
    // out whitespace, while the ordered JSON type keeps key order, so a changed field order still
    // fails.
    static const std::regex ids("\"(conn|fwd)-[0-9]+-[0-9]+\"");
    return std::regex_replace(json::OrderedJson::parse(json_text).dump(2), ids, "\"$1-*\"");
  }
  std::vector<std::string> saved_names() {
    std::vector<std::string> names;
    auto store = store::acquire_config_store(slot_);
    EXPECT_TRUE(store.ok());
    for (const auto& p : (*store)->lock_config_data().value()->connections) names.push_back(p.name);
    return names;
  }
  store::ConfigStoreSlot slot_;
};

TEST_F(Import, RequestedAliasesBecomeSavedConnections) {
  use_fixture_home();
  // "nope" is skipped without an error, and the others are saved under the spelling asked for
  // here.
  auto answer = ssh_config_import_command(slot_, {"APP", "nope", "app.CORP", "db"});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(mask_ids(*answer), mask_ids(expected("import.json")));
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"APP", "app.CORP", "db"}));
  // What the answer says is what the file holds.
  auto listed = store::connections_list_command(slot_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, *answer);
}

TEST_F(Import, FirstFailingSaveEndsTheImport) {
  use_fixture_home();
  // loop-a's cycle ends in a fallback hop to loop-a itself, which the chain check refuses.
  auto answer = ssh_config_import_command(slot_, {"app", "loop-a", "db"});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Jump host 1: hop must not point at the connection target");
  EXPECT_EQ(classify_session_error(answer.error()).code, "validation");
  // There is no rollback: app was saved before the failure and stays, while db comes after it and
  // is not reached.
  EXPECT_EQ(saved_names(), std::vector<std::string>{"app"});
}

TEST_F(Import, MissingFileImportsNothing) {
  auto answer = ssh_config_import_command(slot_, {"app"});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "[]");
  EXPECT_FALSE(std::filesystem::exists(root_ / "data/config.json"));
}

TEST_F(Import, PortZeroFailsWithTheSaveMessage) {
  std::filesystem::create_directories(home_ / ".ssh");
  std::ofstream(home_ / ".ssh/config") << "Host zero\n  Port 0\n";
  // ZERO finds "Host zero" because aliases ignore case. Port 0 passes the resolver unchanged and
  // is refused only by the save.
  auto answer = ssh_config_import_command(slot_, {"ZERO"});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Port must be between 1 and 65535");
}

}  // namespace
}  // namespace otl::sshconfig
