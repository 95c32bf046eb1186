#pragma once
// An in-memory keyring with the real layer's meanings, for tests that need a keyring to fail
// at a chosen moment (rollback paths). Tests of the secret store itself use the real keyring.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "otl/platform/keyring.hpp"

namespace otl::test::support {

inline const platform::KeyringError kInjectedKeyringFailure{platform::KeyringError::Kind::failed,
                                                            "injected keyring failure"};

class FakeKeyring final : public platform::Keyring {
 public:
  platform::KeyringResult<std::string> find(std::string_view service, std::string_view account) override;
  platform::KeyringResult<platform::KeyringDone> add(std::string_view service, std::string_view account,
                                                     std::string_view value) override;
  platform::KeyringResult<platform::KeyringDone> modify(std::string_view service, std::string_view account,
                                                        std::string_view value) override;
  platform::KeyringResult<platform::KeyringDone> remove(std::string_view service, std::string_view account) override;

  // The n-th call from now on (1 = the next one, counting find, add, modify and remove alike)
  // fails with this error and changes nothing. Replaces an earlier injection.
  void fail_at_call(std::size_t n, platform::KeyringError error = kInjectedKeyringFailure);
  // Every call from the n-th on fails, until clear_failures().
  void fail_from_call(std::size_t n, platform::KeyringError error = kInjectedKeyringFailure);
  void clear_failures();

  // Calls made so far (failed ones included).
  std::size_t calls() const;
  // Direct look at the contents, without counting as a call.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

 private:
  // Counts the call; the injected error when this call is to fail.
  std::optional<platform::KeyringError> enter();

  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::size_t calls_ = 0;
  std::size_t fail_at_ = 0;  // absolute call number, 0 = none
  bool fail_onwards_ = false;
  platform::KeyringError error_{platform::KeyringError::Kind::failed, ""};
};

}  // namespace otl::test::support
