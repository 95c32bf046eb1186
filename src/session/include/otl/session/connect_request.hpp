#pragma once
// What one connect needs: the target, its credentials and host-key policy, and the ProxyJump
// hops in dialling order. A request lives in memory for one connect only; it is never stored,
// logged or sent back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "otl/core/json.hpp"
#include "otl/store/config_store.hpp"

namespace otl::session {

// One hop: the saved jump host's fields followed by its three secrets.
struct JumpConnect : store::JumpHost {
  std::string password;
  std::string passphrase;
  std::string private_key;
};

struct ConnectRequest {
  std::string connection_id;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string auth_type = "password";
  std::string password;
  std::optional<std::string> credential_name;  // the only field that takes JSON null
  std::string private_key_path;
  std::string private_key;
  std::string passphrase;
  std::string agent;
  std::vector<JumpConnect> jump;
  std::string host_key_policy = "tofu";
};

// Strict readers (object or array form, duplicate keys refused, unknown keys skipped).
constexpr auto record_fields(json::Tag<JumpConnect>) {
  using J = JumpConnect;
  return json::record("JumpConnect", record_fields(json::Tag<store::JumpHost>{}),
                      json::optional_field("password", &J::password), json::optional_field("passphrase", &J::passphrase),
                      json::optional_field("privateKey", &J::private_key));
}

constexpr auto record_fields(json::Tag<ConnectRequest>) {
  using C = ConnectRequest;
  return json::record(
      "ConnectRequest", json::optional_field("connectionId", &C::connection_id), json::optional_field("host", &C::host),
      json::optional_field("port", &C::port), json::optional_field("username", &C::username),
      json::optional_field("authType", &C::auth_type), json::optional_field("password", &C::password),
      json::optional_field("credentialName", &C::credential_name),
      json::optional_field("privateKeyPath", &C::private_key_path), json::optional_field("privateKey", &C::private_key),
      json::optional_field("passphrase", &C::passphrase), json::optional_field("agent", &C::agent),
      json::optional_field("jump", &C::jump), json::optional_field("hostKeyPolicy", &C::host_key_policy));
}

using json::read_value;

}  // namespace otl::session

#include <string_view>

#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"

namespace otl::session {

// A saved connection with its current secrets as a complete request. Reads the profile, then
// the connection's password, private key and passphrase, then each hop's password,
// passphrase and private key (by hop identity); the first failure ends the build. Blocks on
// the keyring: run it on the blocking pool.
Result<ConnectRequest> build_saved_connect_request(store::ConfigStore& store, std::string_view id);

}  // namespace otl::session
