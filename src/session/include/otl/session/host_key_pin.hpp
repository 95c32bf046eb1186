#pragma once
// Host-key pinning: every connection (each jump hop and the target) compares the server key's
// SHA-256 fingerprint with the pin kept in the keyring for its host and port, and on first
// contact pins it or refuses, by policy. A changed key is always refused and a pin is never
// replaced. Pins are secrets: they are read and written through the pin store (the secret
// store in the program, a fake in tests). The engine only asks: its handler calls the hook
// built here once the key exchange has given the server's key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"
#include "otl/ssh/client_handler.hpp"
#include "otl/ssh/host_key.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::session {

inline constexpr std::string_view kHostKeyService = otl::store::kHostKeySecretService;
inline constexpr std::string_view kHostKeyAccountPrefix = "otl-vantle-internal:hostkey:v1:";

// tofu and accept behave identically.
enum class HostKeyPolicy { tofu, strict, accept };

struct HostKeyCheck {
  std::string host;  // trimmed, one enclosing pair of brackets removed
  std::uint16_t port = 0;
  HostKeyPolicy policy = HostKeyPolicy::tofu;
};

HostKeyCheck new_host_key_check(std::string host, std::uint16_t port, HostKeyPolicy policy);

// The host part of the pin account: IPv4 and IPv6 literals in canonical text form, names with
// ASCII letters lower-cased and one trailing dot removed. "Host must not be empty" for an
// empty host or a single dot.
Result<std::string> normalize_pin_host(std::string_view host);
// "otl-vantle-internal:hostkey:v1:{host}:{port}"; also refuses port 0.
Result<std::string> host_key_pin_account(std::string_view host, std::uint16_t port);

// Where pins live. read answers the stored text or nothing; errors are the store's texts.
class PinStore {
 public:
  virtual ~PinStore() = default;
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  virtual Result<void> write(std::string_view service, std::string_view account, std::string_view value) = 0;
};

// The process's pin store: the secret store unless a test installed another (nullptr puts
// the secret store back).
std::shared_ptr<PinStore> pin_store();
void set_pin_store(std::shared_ptr<PinStore> store);

// The check, one at a time in the process (the host-key pin lock). Answers nothing when the
// key is accepted, else the refusal text.
Result<void> check_host_key_pin(const HostKeyCheck& check, std::string_view key_blob);

// The engine's host-key hook for one connection: check_host_key_pin over the server's key,
// a refusal as ErrorKind::host_key with its text. Runs on the connection's I/O thread and
// blocks it on the pin store.
ssh::HostKeyHook host_key_pin_hook(HostKeyCheck check);

// Messages, shared with the tests.
inline constexpr std::string_view kHostKeyChanged =
    "SSH host key changed; connection rejected (stored credential was not replaced)";
inline constexpr std::string_view kHostKeyNotPinned = "SSH host key is not pinned; strict policy rejected first contact";
inline constexpr std::string_view kHostKeyPinDisappeared = "SSH host key TOFU pin disappeared after writing";
inline constexpr std::string_view kHostKeyPinMismatch = "SSH host key TOFU write verification failed";

}  // namespace otl::session
