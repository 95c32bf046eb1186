#include <gtest/gtest.h>

#include "otl/core/crypto.hpp"
#include "otl/core/error.hpp"
#include "otl/core/text.hpp"
#include "otl/store/connection_input.hpp"
#include "otl/store/connection_validation.hpp"

namespace otl::store {
namespace {

TEST(NormalizeHost, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Example.COM ", "example.com"},
      {"[0:0:0:0:0:0:0:1]", "::1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal zero runs
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},     // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"[::ffff:192.0.2.1]", "::ffff:192.0.2.1"},
      {"[::1", "[::1"},
      {"::1]", "::1]"},
      {"192.0.2.10", "192.0.2.10"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[Host]", "host"},
      {"\xC3\x89T\xC3\x89.example", "\xC3\x89t\xC3\x89.example"},  // only ASCII letters change
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
}

std::string expected_identity(const std::string& text) {
  const auto d = sha256(text);
  return hex_lower(std::span<const std::uint8_t>(d.data(), 16));
}

TEST(HopIdentity, UserHostPortTextHashed) {
  struct Case {
    const char* host;
    const char* user;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"Bastion.Example", " Ops ", 2222, "ops@bastion.example:2222"},
      {"[0:0::1]", "root", 0, "root@::1:22"},
      {"h", "\xC3\x89MILE", 22, "\xC3\xA9mile@h:22"},       // full Unicode lower-casing
      {"h", "\xCE\xA3\xCE\x91\xCE\xA3", 22, "\xCF\x83\xCE\xB1\xCF\x82@h:22"},  // final sigma
      {"h", "\xE2\x80\x83u\xE2\x80\x83", 22, "u@h:22"},     // Unicode blanks trimmed
  };
  for (const auto& c : cases) {
    const std::string id = compute_hop_identity(c.host, c.user, c.port);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id, expected_identity(c.text)) << c.text;
  }
  // Pinned digest, computed outside the program.
  EXPECT_EQ(compute_hop_identity("Bastion.Example", "Ops", 2222), "8f91989235ddfc8b9b649bb8b6325185");
  EXPECT_EQ(compute_hop_identity("h", "u", 0), compute_hop_identity(" H ", "U", 22));
  EXPECT_NE(compute_hop_identity("h", "u", 22), compute_hop_identity("h", "u", 2222));
}

HopCheck hop(const char* host, const char* user, std::uint16_t port = 22, const char* auth = "password") {
  HopCheck h;
  h.host = host;
  h.username = user;
  h.port = port;
  h.auth_type = auth;
  return h;
}

TEST(JumpChain, Messages) {
  auto key_hop = [](std::size_t length, bool material, bool stored) {
    HopCheck h = hop("k", "u", 22, "key");
    h.private_key_length = length;
    h.has_key_material = material;
    h.has_stored_key = stored;
    return h;
  };
  HopCheck big = hop("b", "u");
  big.private_key_length = kMaxPrivateKeyBytes + 1;
  HopCheck at_limit = key_hop(kMaxPrivateKeyBytes, true, false);
  HopCheck bad_auth = hop("a", "u", 22, "Key");
  const HopCheck five[] = {hop("a", "u"), hop("b", "u"), hop("c", "u"), hop("d", "u"), hop("", "")};
  struct Case {
    std::vector<HopCheck> hops;
    const char* target;
    std::uint16_t target_port;
    const char* message;  // empty: passes
    const char* code;
  } cases[] = {
      {{five, five + 5}, "t", 22, "ProxyJump chain must not exceed 4 hops", "validation"},
      {{five, five + 4}, "t", 22, "", ""},
      {{hop("a", "u"), hop(" ", "u")}, "t", 22, "Jump host 2: host and username must not be empty", "validation"},
      {{hop("a", " ")}, "t", 22, "Jump host 1: host and username must not be empty", "validation"},
      {{hop("a", "u", 0)}, "t", 22, "Jump host 1: port must be between 1 and 65535", "validation"},
      {{key_hop(0, false, false)}, "t", 22, "Jump host 1: private key path or key content is required", "validation"},
      {{key_hop(0, false, true)}, "t", 22, "", ""},
      {{at_limit}, "t", 22, "", ""},
      {{key_hop(kMaxPrivateKeyBytes + 1, true, false)}, "t", 22,
       "Jump host 1: private key content exceeds the 1 MiB limit", "internal"},
      {{big}, "t", 22, "Jump host 1: private key content exceeds the 1 MiB limit", "internal"},
      {{bad_auth}, "t", 22, "Jump host 1: authentication type must be password, key, or agent", "authentication"},
      {{hop("[::1]", "u")}, "0:0:0:0:0:0:0:1", 22, "Jump host 1: hop must not point at the connection target",
       "validation"},
      {{hop("[::1]", "u", 2200)}, "0:0:0:0:0:0:0:1", 22, "", ""},
      {{hop("a", "u"), hop(" Bastion ", "Ops"), hop("bastion", "ops")}, "t", 22,
       "Jump host 3: duplicate of the previous hop", "validation"},
      {{hop("bastion", "ops"), hop("BASTION", "deploy")}, "t", 22, "", ""},
      {{hop("a", "u"), hop("b", "u"), hop("a", "u")}, "t", 22, "", ""},  // only adjacent hops compare
  };
  for (const auto& c : cases) {
    auto r = validate_jump_chain(c.target, c.target_port, c.hops);
    if (!*c.message) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(classify_session_error(r.error()).code, c.code) << c.message;
  }
}

TEST(Forwards, Messages) {
  auto fwd = [](const char* type, const char* bind, const char* dest, std::uint16_t dest_port) {
    ForwardDefinition f;
    f.id = "f";
    f.type = type;
    f.bind_host = bind;
    f.bind_port = 0;
    f.dest_host = dest;
    f.dest_port = dest_port;
    return f;
  };
  struct Case {
    std::vector<ForwardDefinition> list;
    const char* message;
    const char* code;
  } cases[] = {
      {{fwd("dynamic", " ", "", 0)}, "", ""},
      {{fwd("local", "127.0.0.1", "db", 5432), fwd("remote", "0.0.0.0", "x", 1)}, "", ""},
      {{fwd("Local", "h", "d", 1)}, "Forward type must be local, remote, or dynamic", "internal"},
      {{fwd("local", " ", "d", 1)}, "Forward bind host must not be empty", "validation"},
      {{fwd("remote", "h", " ", 1)}, "Forward destination host and port are required", "internal"},
      {{fwd("local", "h", "d", 0)}, "Forward destination host and port are required", "internal"},
      {{fwd("dynamic", "", "", 0), fwd("sock", "", "", 0)}, "Forward type must be local, remote, or dynamic",
       "internal"},
  };
  for (const auto& c : cases) {
    auto r = validate_forwards(c.list);
    if (!*c.message) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(classify_session_error(r.error()).code, c.code);
  }
}

TEST(ConnectionInputReader, DefaultsNullsAndRefusals) {
  auto in = json::read_document<ConnectionInput>(
      R"({"host":"h","username":"u","restoreForwards":null,"password":null,"extra":{"x":1},
          "jump":[{"host":"j"}],"forwards":[{"id":"f","type":"dynamic","bindHost":"","bindPort":1080}]})");
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in->port, 22);
  EXPECT_EQ(in->auth_type, "password");
  EXPECT_EQ(in->host_key_policy, "tofu");
  EXPECT_FALSE(in->restore_forwards.has_value());
  EXPECT_FALSE(in->password.has_value());
  ASSERT_EQ(in->jump.size(), 1u);
  EXPECT_EQ(in->jump[0].port, 22);
  EXPECT_EQ(in->jump[0].username, "");
  EXPECT_EQ(in->jump[0].auth_type, "password");
  ASSERT_TRUE(in->forwards.has_value());
  EXPECT_EQ(in->forwards->at(0).dest_port, 0);

  auto array_form = json::read_document<ConnectionInput>(R"(["id","n","h",2222,"u","agent"])");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(array_form->port, 2222);
  EXPECT_EQ(array_form->auth_type, "agent");

  const char* refused[] = {
      R"({"username":"u"})",                        // missing host
      R"({"host":"h"})",                            // missing username
      R"({"host":"h","username":"u","name":null})",  // null for a non-optional field
      R"({"host":"h","username":"u","port":70000})",
      R"({"host":"h","host":"g","username":"u"})",
      R"({"host":"h","username":"u","jump":[{"port":22}]})",
      R"(["id","n"])",
  };
  for (const char* text : refused) EXPECT_FALSE(json::read_document<ConnectionInput>(text).ok()) << text;
  EXPECT_NE(json::read_document<ConnectionInput>(R"({"username":"u"})").error().find("missing field `host`"),
            std::string::npos);
}

}  // namespace
}  // namespace otl::store
