/*
 * Authenticates one SSH connection, jump host or target, with the method named in its HopAuth:
 * password, key or agent. Each method first gathers its secret, running file, keyring and agent
 * setup calls through run_blocking so they do not stall the coroutine's executor, then makes a
 * single attempt on the connection. Failures to gather the secret return before the server sees an
 * attempt. The answer of an attempt passes through attempt_outcome, which marks the error as
 * already speaking about authentication so that the caller does not prefix it twice.
 */
#include "otl/session/auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "otl/core/fs.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/ssh/agent.hpp"
#include "otl/ssh/key_text.hpp"
#include "otl/store/credentials.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::session {

namespace {

constexpr std::string_view kRejected = "SSH authentication was rejected";

// The answer to an attempt: its failure reports the authentication itself.
AuthResult attempt_outcome(const ssh::Expected<ssh::AuthOutcome>& r, std::string_view error_prefix) {
  // The text from the SSH library follows the prefix here, while a plain refusal below gets the
  // fixed wording without one.
  if (!r) return AuthResult{err(std::string(error_prefix) + r.error().message), true};
  // A partial success wants more methods; this system offers exactly one.
  if (*r != ssh::AuthOutcome::success) return AuthResult{err(std::string(kRejected)), true};
  return AuthResult{};
}

// Blocks on the file system, so key_method runs it through run_blocking. A file of exactly
// kMaxPrivateKeyBytes is accepted; one byte more is refused.
Result<std::string> read_key_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("Could not read private key: " + errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPrivateKeyBytes) return err("Private key file exceeds the 1 MiB limit");
  BoundedReadError error;
  auto text = read_regular_file(path, kMaxPrivateKeyBytes, &error);
  // The file may have grown since the stat above, so the limit is enforced again by the read
  // itself and reported in the same words.
  if (!text && error.kind == BoundedReadError::Kind::too_large) return err("Private key file exceeds the 1 MiB limit");
  if (!text && error.kind == BoundedReadError::Kind::not_regular) return err("Could not read private key: " + path + " is not a regular file");
  if (!text) return err("Could not read private key: " + error.system);
  if (!is_valid_utf8(*text)) return err("Could not read private key: stream did not contain valid UTF-8");
  return *text;
}

// A password given directly wins, and the credential name is then not looked at. The parameters
// are taken by value because the coroutine outlives the caller's expression across its
// suspensions.
asio::awaitable<AuthResult> password_method(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  std::string password = auth.password;
  if (password.empty()) {
    if (!auth.credential_name || trim_unicode(*auth.credential_name).empty()) {
      co_return err("Password or credential name is required");
    }
    std::string name = *auth.credential_name;
    auto read_credential = [name] { return read_saved_credential(name); };
    auto saved = co_await runtime().run_blocking(std::move(read_credential));
    if (!saved) co_return saved.take_err();
    password = std::move(*saved);
  }
  auto r = co_await connection->auth_password(auth.username, std::move(password));
  co_return attempt_outcome(r, "SSH authentication failed: ");
}

// Key text given directly wins over a path, and both sources are held to the same size limit. The
// checks run from cheap to costly, so a missing passphrase is reported before any decryption is
// tried.
asio::awaitable<AuthResult> key_method(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  std::string text;
  if (!auth.private_key.empty()) {
    if (auth.private_key.size() > kMaxPrivateKeyBytes) co_return err("Private key content exceeds the 1 MiB limit");
    text = auth.private_key;
  } else {
    std::string path(trim_unicode(auth.private_key_path));
    if (path.empty()) co_return err("Private key path or key content is required");
    path = expand_home_path(path);
    auto read_key = [path] { return read_key_file(path); };
    auto read = co_await runtime().run_blocking(std::move(read_key));
    if (!read) co_return read.take_err();
    text = std::move(*read);
  }
  auto cipher = ssh::openssh_key_cipher(text);
  if (!cipher) co_return err("Invalid private key: " + cipher.error().message);
  // OpenSSH writes the cipher name "none" into a key that has no passphrase.
  bool encrypted = *cipher != "none";
  if (encrypted && auth.passphrase.empty()) co_return err("Private key passphrase is required");
  // A passphrase supplied for an unencrypted key is dropped rather than passed to the import.
  auto key = ssh::PrivateKey::import(text, encrypted ? auth.passphrase : std::string());
  if (!key) {
    co_return err((encrypted ? "Could not decrypt private key: " : "Invalid private key: ") + key.error().message);
  }
  // The RSA signature hash (rsa-sha2-512, then rsa-sha2-256, from the server's server-sig-algs)
  // is chosen by the SSH library inside the attempt.
  auto r = co_await connection->auth_publickey(auth.username, std::move(*key));
  co_return attempt_outcome(r, "SSH authentication failed: ");
}

asio::awaitable<AuthResult> agent_method(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  std::string path = auth.agent;
  // A blank agent path means the one from the environment; a path that is not blank is used
  // exactly as given, without trimming.
  if (trim_unicode(path).empty()) {
    OTL_CO_ASSIGN(path, require_agent_socket(std::getenv("SSH_AUTH_SOCK")));
  }
  auto open_agent = [path] { return ssh::connect_agent(path); };
  auto fd = co_await runtime().run_blocking(std::move(open_agent));
  if (!fd) co_return err("Could not connect to SSH agent: " + fd.error().message);
  // The descriptor is a plain int with no owner yet, so the two early returns below close it by
  // hand. After that it is handed to the relay.
  int agent = *fd;
  auto list_identities = [agent] { return ssh::list_agent_identities(agent); };
  auto listed = co_await runtime().run_blocking(std::move(list_identities));
  if (!listed) {
    ::close(agent);
    co_return err("Could not list SSH agent identities: " + listed.error().message);
  }
  std::vector<ssh::AgentIdentity> plain;
  for (auto& identity : *listed) {
    if (!identity.certificate) plain.push_back(std::move(identity));
  }
  if (plain.empty()) {
    ::close(agent);
    co_return err("SSH agent has no usable public-key identities");
  }
  // The library walks the relay's identities in the agent's order and stops at the first the
  // server accepts, so a certificate is never offered. The agent connection lasts until the
  // attempt has returned.
  auto relay = std::make_unique<ssh::AgentRelay>(agent, std::move(plain));
  auto library_end = relay->start();
  if (!library_end) co_return err("Could not connect to SSH agent: " + library_end.error().message);
  auto r = co_await connection->auth_agent(auth.username, *library_end);
  // Read before reset destroys the relay. It outranks the server's answer, because a failing agent
  // would otherwise be reported as an ordinary rejection.
  const std::string silent = relay->failure();
  relay.reset();
  if (!silent.empty()) co_return AuthResult{err("SSH agent authentication failed: " + silent), true};
  co_return attempt_outcome(r, "SSH agent authentication failed: ");
}

}  // namespace

// Blocks on the secret store; password_method calls it through run_blocking. The name is checked
// and trimmed here, so callers may pass it as typed. A lookup that works but finds nothing becomes
// an error, distinct from a failed read.
Result<std::string> read_saved_credential(std::string_view name) {
  OTL_ASSIGN(std::string trimmed, store::check_secret_name(name));
  OTL_ASSIGN(auto entry, store::open_secret_entry(store::kUserSecretService, trimmed));
  OTL_ASSIGN(auto value, store::read_secret(entry));
  if (!value) return err("No matching credential found");
  return std::move(*value);
}

// With HOME=/home/u and USERPROFILE unset, ~/keys/id becomes /home/u/keys/id and a bare ~ becomes
// /home/u/. The form ~bob/x is returned unchanged, as is any path when neither variable is set.
std::string expand_home_path(std::string_view path) {
  bool marked = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  if (!marked) return std::string(path);
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  if (!home) return std::string(path);
  // Leading separators are dropped and one is added back below if needed, so ~//k does not yield a
  // doubled slash.
  std::string_view rest = path.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string out = home;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

// Takes the raw getenv result, null included. A value that is not valid UTF-8 is reported in the
// same words as a missing one.
Result<std::string> require_agent_socket(const char* value) {
  if (!value || !is_valid_utf8(value)) return err("SSH_AUTH_SOCK is not set");
  return std::string(value);
}

}  // namespace otl::session

namespace otl::session {

// The names are matched exactly, with no trimming or case folding. The error for an unknown type
// is marked as reporting authentication, so a jump host adds only its label to it.
asio::awaitable<AuthResult> authenticate_session(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  if (auth.auth_type == "password") co_return co_await password_method(std::move(connection), std::move(auth));
  if (auth.auth_type == "key") co_return co_await key_method(std::move(connection), std::move(auth));
  if (auth.auth_type == "agent") co_return co_await agent_method(std::move(connection), std::move(auth));
  co_return AuthResult{err("Authentication type must be password, key, or agent"), true};
}

}  // namespace otl::session
