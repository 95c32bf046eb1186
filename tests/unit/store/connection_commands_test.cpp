// The five commands through the dispatcher of a set-up program: argument decoding, results
// and command error values.
#include <gtest/gtest.h>

#include <fstream>

#include "app_test_support.hpp"
#include "otl/core/json.hpp"

namespace otl {
namespace {

using test::invoke;

class ConnectionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "home/.ssh");
    ASSERT_TRUE(app::setup_app(app_, test::shell_for(dir_.path() / "platform-default")).ok());
  }
  json::Json result(const test::Call& call) {
    EXPECT_TRUE(call.settled.resolved) << call.settled.text;
    return json::Json::parse(call.settled.text);
  }
  json::Json rejection(const test::Call& call) {
    EXPECT_FALSE(call.settled.resolved) << call.settled.text;
    return json::Json::parse(call.settled.text);
  }

  test::TempDir dir_;
  test::ScopedEnv data_{"OTL_DATA_DIR", (dir_.path() / "data").string()};
  test::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  test::ScopedEnv user_{"USERNAME", "imported"};
  app::App app_;
};

TEST_F(ConnectionCommands, SaveDecodesTheRecordAndClassifiesFailures) {
  auto saved = result(invoke(app_, "connection_save",
                             R"({"input":{"host":" web ","username":"ops","authType":"agent","unknown":1,
                                 "forwards":[{"id":"f","type":"dynamic","bindHost":"","bindPort":1080}]}})"));
  EXPECT_EQ(saved["name"], "ops@web:22");
  EXPECT_EQ(saved["forwards"].size(), 1u);
  EXPECT_EQ(result(invoke(app_, "connections_list")), json::Json::array({saved}));

  // Reader failures are the shell's argument error, not a command error value.
  auto missing = rejection(invoke(app_, "connection_save", R"({"input":{"username":"ops"}})"));
  ASSERT_TRUE(missing.is_string());
  EXPECT_EQ(missing.get<std::string>().rfind("invalid args `input` for command `connection_save`: missing field `host`", 0), 0u)
      << missing;

  struct Case {
    const char* input;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"host":"h","username":" "})", "validation", "Host and username must not be empty"},
      {R"({"host":"h","username":"u","authType":"Agent"})", "authentication",
       "Authentication type must be password, key, or agent"},
      {R"({"host":"h","username":"u","hostKeyPolicy":"TOFU"})", "host_key", "Host key policy must be tofu, strict, or accept"},
      {R"({"host":"h","username":"u","jump":[{"host":"h","username":"x"}]})", "validation",
       "Jump host 1: hop must not point at the connection target"},
  };
  for (const auto& c : cases) {
    auto error = rejection(invoke(app_, "connection_save", std::string(R"({"input":)") + c.input + "}"));
    EXPECT_EQ(error, (json::Json{{"code", c.code}, {"message", c.message}})) << c.input;
  }
}

TEST_F(ConnectionCommands, ForwardsAndRestoreFlag) {
  auto saved = result(invoke(app_, "connection_save", R"({"input":{"host":"h","username":"u","authType":"agent"}})"));
  const std::string id = saved["id"];
  // Whole rows of the ports view; keys the record does not read are ignored.
  auto rows = result(invoke(app_, "forwards_save",
                            R"({"id":")" + id + R"(","forwards":[{"id":"a","type":"local","bindHost":"127.0.0.1",
                               "bindPort":8080,"destHost":"db","destPort":5432,"group":"g","status":"active"}]})"));
  EXPECT_EQ(rows, json::Json::parse(R"([{"bindHost":"127.0.0.1","bindPort":8080,"destHost":"db","destPort":5432,
                                        "group":"g","id":"a","type":"local"}])"));
  EXPECT_EQ(result(invoke(app_, "connection_set_restore_forwards", R"({"id":")" + id + R"(","enabled":false})")), true);
  auto listed = result(invoke(app_, "connections_list"));
  EXPECT_EQ(listed[0]["forwards"], rows);
  EXPECT_EQ(listed[0]["restoreForwards"], false);

  EXPECT_EQ(rejection(invoke(app_, "forwards_save", R"({"id":"nope","forwards":[]})")),
            (json::Json{{"code", "internal"}, {"message", "Connection not found: nope"}}));
  EXPECT_EQ(rejection(invoke(app_, "forwards_save",
                             R"({"id":")" + id + R"(","forwards":[{"id":"a","type":"local","bindHost":" ","bindPort":1}]})")),
            (json::Json{{"code", "validation"}, {"message", "Forward bind host must not be empty"}}));
  EXPECT_EQ(rejection(invoke(app_, "connection_set_restore_forwards", R"({"id":"nope","enabled":true})")),
            (json::Json{{"code", "internal"}, {"message", "Connection not found: nope"}}));
  auto not_array = rejection(invoke(app_, "forwards_save", R"({"id":"x","forwards":{}})"));
  EXPECT_TRUE(not_array.is_string()) << not_array;
}

TEST_F(ConnectionCommands, PreviewAndImportOfTheUsersFile) {
  EXPECT_EQ(result(invoke(app_, "ssh_config_preview"))["exists"], false);
  EXPECT_EQ(result(invoke(app_, "ssh_config_import", R"({"names":["web"]})")), json::Json::array());

  std::ofstream(dir_.path() / "home/.ssh/config") << "Host web\n  HostName web.example\n  Port 0\nHost db\n";
  auto preview = result(invoke(app_, "ssh_config_preview"));
  ASSERT_EQ(preview["hosts"].size(), 2u);
  EXPECT_EQ(preview["hosts"][1], json::Json::parse(R"({"name":"db","host":"db","port":22,"username":"imported",
                                                      "authType":"agent","hasKey":false,"forwards":0})"));
  auto imported = result(invoke(app_, "ssh_config_import", R"({"names":["DB","other"]})"));
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]["name"], "DB");
  EXPECT_EQ(imported[0]["authType"], "agent");
  EXPECT_EQ(rejection(invoke(app_, "ssh_config_import", R"({"names":["web"]})")),
            (json::Json{{"code", "validation"}, {"message", "Port must be between 1 and 65535"}}));
}

}  // namespace
}  // namespace otl
