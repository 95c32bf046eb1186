#pragma once
// A configuration store on real files in a temporary data directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "otl/store/config_store.hpp"
#include "otl/store/connection_input.hpp"

namespace otl::store::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/otl-connections-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "secrets");
    reopen();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fresh store over whatever config.json holds now, in the slot the commands use.
  void reopen() {
    store_ = make_config_store(config_path(), dir_ / "secrets", StoreData{}, std::nullopt);
    {
      auto slot = slot_.lock();
      ASSERT_TRUE(slot.ok());
      **slot = store_;
    }
    auto fresh = acquire_config_store(slot_);  // loads the file if there is one
    ASSERT_TRUE(fresh.ok()) << fresh.error();
  }

  std::filesystem::path config_path() const { return dir_ / "config.json"; }
  std::string config_bytes() const {
    std::ifstream in(config_path(), std::ios::binary);
    if (!in) return "<absent>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_config(const std::string& text) {
    std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
    reopen();
  }
  StoreData on_disk() const {
    auto parsed = parse_store_data(config_bytes());
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? *parsed : StoreData{};
  }

  static ConnectionInput input(const char* host, const char* user, const char* auth = "password") {
    ConnectionInput in;
    in.host = host;
    in.username = user;
    in.auth_type = auth;
    return in;
  }
  static JumpHostInput hop(const char* host, const char* user, std::uint16_t port = 22) {
    JumpHostInput h;
    h.host = host;
    h.username = user;
    h.port = port;
    return h;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ConfigStore> store_;
  ConfigStoreSlot slot_;
};

}  // namespace otl::store::testing
