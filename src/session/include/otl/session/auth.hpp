#pragma once
// Authentication of one SSH connection (a hop or the target) right after its handshake, by
// exactly the method its authType names: no fallback, no "none" attempt, no retry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/ssh/connection.hpp"

namespace otl::session {

inline constexpr std::uint64_t kMaxPrivateKeyBytes = 1048576;

struct HopAuth {
  std::string auth_type;
  std::string username;
  std::string password;
  std::optional<std::string> credential_name;  // the target only
  std::string private_key;
  std::string private_key_path;
  std::string passphrase;
  std::string agent;
};

// Success, or the failure and where it arose. `reports_authentication` is set by the place that
// wrote the text: an attempt the server refused or the library could not complete, or an
// authType no method serves. It is false when the method could not be tried at all (a missing
// secret, an unreadable key, an agent out of reach), which a jump hop words as a failed
// authentication.
struct AuthResult {
  AuthResult() = default;
  AuthResult(Err e) : result(std::move(e)) {}
  AuthResult(Result<void> r, bool reports) : result(std::move(r)), reports_authentication(reports) {}
  Result<void> result;
  bool reports_authentication = false;
};

asio::awaitable<AuthResult> authenticate_session(std::shared_ptr<ssh::Connection> connection, HopAuth auth);

// The password saved under the credential name (keyring service of the user's secrets).
// Blocks on the keyring.
Result<std::string> read_saved_credential(std::string_view name);

// "~", "~/..." and "~\..." against USERPROFILE, else HOME; anything else unchanged.
std::string expand_home_path(std::string_view path);

// The SSH_AUTH_SOCK value, "SSH_AUTH_SOCK is not set" when absent or not valid Unicode.
Result<std::string> require_agent_socket(const char* value);

}  // namespace otl::session
