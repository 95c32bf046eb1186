#pragma once
// Generic-password items named by service and account: the platform keyring layer.
// On Linux this is the Secret Service (libsecret); every call is bounded in time and never
// runs on an async runtime thread's hot path.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace otl::platform {

// Values above this are refused before they reach the bus: the service accepts far larger
// ones, but a reply that size can take the client process down.
inline constexpr std::size_t kKeyringValueLimit = 1024 * 1024;
// Every operation is bounded: a frozen service would otherwise hold a caller for the bus's
// own timeouts (about 50 s). A timed-out call is reported as unavailable.
inline constexpr std::chrono::seconds kKeyringCallTimeout{5};

struct KeyringError {
  enum class Kind {
    not_found,    // no such item (find/modify only; remove treats it as success)
    duplicate,    // add found an existing item and did not replace it
    locked,       // the collection is locked: never reported as not_found
    unavailable,  // no session bus or no secret service
    too_large,    // refused before reaching the service
    failed,       // anything else, with the service's reason
  };
  Kind kind;
  std::string message;  // never contains the secret value
};

template <class T>
struct KeyringResult {
  std::optional<T> value;
  std::optional<KeyringError> error;
  bool ok() const { return !error.has_value(); }
};
struct KeyringDone {};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // A missing item is the error kind not_found, distinct from every other failure.
  virtual KeyringResult<std::string> find(std::string_view service, std::string_view account) = 0;
  // Never replaces an existing item (duplicate).
  virtual KeyringResult<KeyringDone> add(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Replaces the value of an existing item (not_found when there is none).
  virtual KeyringResult<KeyringDone> modify(std::string_view service, std::string_view account, std::string_view value) = 0;
  // A missing item is success.
  virtual KeyringResult<KeyringDone> remove(std::string_view service, std::string_view account) = 0;
};

// Keyring calls block (the service may be slow or waiting on the user): run them on a
// blocking pool, never on an async runtime's event threads. Implementations are thread-safe.
//
// The process's keyring: the real platform keyring unless a test installed another.
Keyring& keyring();
// Tests only: install a keyring (e.g. the fault-injecting fake); nullptr restores the real one.
void set_keyring_for_testing(std::shared_ptr<Keyring> replacement);

}  // namespace otl::platform
