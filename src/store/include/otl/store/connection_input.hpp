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

// Strict readers (object or array form; unknown keys ignored, duplicates refused).
void read_value(const json::Node& node, JumpHostInput& out);
void read_value(const json::Node& node, ConnectionInput& out);

}  // namespace otl::store
