/*
 * Checks how JSON text becomes a ConnectRequest, either from an object with named fields or from
 * an array read by position. Each test passes text through one small helper and inspects the
 * resulting request or its error. Missing top-level settings fall back to defaults and unknown
 * keys are ignored, while duplicates, wrong types and incomplete jump hosts are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "otl/core/json.hpp"
#include "otl/session/connect_request.hpp"

using otl::session::ConnectRequest;

namespace {
otl::Result<ConnectRequest> read(const std::string& text) { return otl::json::read_document<ConnectRequest>(text); }
}  // namespace

TEST(ConnectRequestReader, DefaultsAndFullHop) {
  auto r = read(R"({"host":"h","username":"u","credentialName":null,"extra":1,
                    "jump":[{"host":"j","port":2222,"username":"ju","authType":"key","password":"p",
                             "privateKey":"K","hasPrivateKey":true,"unknown":[1]}]})");
  // The top-level port, auth type and policy were left out, so these are defaults; a null
  // credentialName reads as no value.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, 22);
  EXPECT_EQ(r->auth_type, "password");
  EXPECT_EQ(r->host_key_policy, "tofu");
  EXPECT_FALSE(r->credential_name.has_value());
  ASSERT_EQ(r->jump.size(), 1u);
  EXPECT_EQ(r->jump[0].port, 2222);
  EXPECT_EQ(r->jump[0].auth_type, "key");
  EXPECT_EQ(r->jump[0].password, "p");
  EXPECT_EQ(r->jump[0].private_key, "K");
  EXPECT_TRUE(r->jump[0].has_private_key);
  EXPECT_TRUE(r->jump[0].passphrase.empty());
}

// Seven elements fill the leading fields, and the rest keep their defaults.
TEST(ConnectRequestReader, ArrayFormInDeclaredOrder) {
  auto r = read(R"(["conn-1","h",2200,"u","key","pw","cred"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->connection_id, "conn-1");
  EXPECT_EQ(r->port, 2200);
  EXPECT_EQ(r->auth_type, "key");
  EXPECT_EQ(r->credential_name.value_or(""), "cred");
  EXPECT_EQ(r->host_key_policy, "tofu");
  // Thirteen elements fill the record; the fourteenth makes the read fail instead of being
  // dropped.
  EXPECT_FALSE(read(R"(["","h",22,"u","password","","","","","","",[],"tofu","surplus"])"));
}

TEST(ConnectRequestReader, RefusalsNameTheirCause) {
  struct Case {
    const char* json;
    const char* words;
  };
  // Hops are stricter than the request itself: port and authType have no default there.
  const Case cases[] = {
      {R"({"host":"a","host":"b"})", "duplicate field `host`"},
      {R"({"password":null})", "expected a string"},
      {R"({"port":65536})", "u16"},
      {R"({"port":-1})", "u16"},
      {R"("text")", "struct ConnectRequest"},
      {R"({"jump":{}})", "a sequence"},
      {R"({"jump":[5]})", "struct JumpConnect"},
      {R"({"jump":[{"host":"j","port":22,"username":"u"}]})", "missing field `authType`"},
      {R"({"jump":[{"host":"j","username":"u","authType":"key"}]})", "missing field `port`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.words), std::string::npos) << c.json << " -> " << r.error();
  }
}
