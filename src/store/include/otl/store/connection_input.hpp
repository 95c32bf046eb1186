#pragma once
// What a connection save receives: from the page's editor or built by the SSH configuration
// import. Secret fields follow one rule: the clear flag deletes the stored value, an absent
// value keeps it, an empty value deletes it, a non-empty value stores it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "otl/core/json.hpp"
#include "otl/store/config_store.hpp"

namespace otl::store {

// The secret fields shared by both records.
struct SecretFieldsInput {
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
  std::optional<std::string> private_key;
  bool clear_password = false;
  bool clear_passphrase = false;
  bool clear_private_key = false;
};

struct JumpHostInput : SecretFieldsInput {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string auth_type = default_auth_type();
  std::string private_key_path;
  std::string agent;
};

struct ConnectionInput : SecretFieldsInput {
  std::string id;  // blank creates a new profile
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string auth_type = default_auth_type();
  std::string private_key_path;
  std::string agent;
  std::string host_key_policy = default_host_key_policy();
  std::string home_dir;
  std::vector<JumpHostInput> jump;  // outermost first
  std::optional<bool> restore_forwards;
  std::optional<std::vector<ForwardDefinition>> forwards;  // replaces the saved forwards when present
};

// Strict readers (object or array form; unknown keys ignored, duplicates refused). The secret
// fields come last in both records.
constexpr auto record_fields(json::Tag<SecretFieldsInput>) {
  using S = SecretFieldsInput;
  return json::record("SecretFieldsInput", json::optional_field("password", &S::password),
                      json::optional_field("passphrase", &S::passphrase),
                      json::optional_field("privateKey", &S::private_key),
                      json::optional_field("clearPassword", &S::clear_password),
                      json::optional_field("clearPassphrase", &S::clear_passphrase),
                      json::optional_field("clearPrivateKey", &S::clear_private_key));
}

constexpr auto record_fields(json::Tag<JumpHostInput>) {
  using J = JumpHostInput;
  return json::record("JumpHostInput", json::required_field("host", &J::host), json::optional_field("port", &J::port),
                      json::optional_field("username", &J::username), json::optional_field("authType", &J::auth_type),
                      json::optional_field("privateKeyPath", &J::private_key_path),
                      json::optional_field("agent", &J::agent), record_fields(json::Tag<SecretFieldsInput>{}));
}

constexpr auto record_fields(json::Tag<ConnectionInput>) {
  using C = ConnectionInput;
  return json::record(
      "ConnectionInput", json::optional_field("id", &C::id), json::optional_field("name", &C::name),
      json::required_field("host", &C::host), json::optional_field("port", &C::port),
      json::required_field("username", &C::username), json::optional_field("authType", &C::auth_type),
      json::optional_field("privateKeyPath", &C::private_key_path), json::optional_field("agent", &C::agent),
      json::optional_field("hostKeyPolicy", &C::host_key_policy), json::optional_field("homeDir", &C::home_dir),
      json::optional_field("jump", &C::jump), json::optional_field("restoreForwards", &C::restore_forwards),
      json::optional_field("forwards", &C::forwards), record_fields(json::Tag<SecretFieldsInput>{}));
}

}  // namespace otl::store
