/*
 * Keeps keyring items in a map under one mutex and makes chosen calls fail on request. Each
 * keyring operation takes the lock and then goes through enter(), which counts the call and may
 * hand back the injected error before the map is touched. The injection setters share that lock
 * and turn a distance from now into an absolute call number. The inspection methods lock too but
 * bypass enter(), so looking at the contents never shifts the point of failure.
 */
#include "otl/test/fake_keyring.hpp"

namespace otl::test::support {
namespace {

std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

platform::KeyringError not_found() { return {platform::KeyringError::Kind::not_found, "No such keyring item"}; }

std::optional<platform::KeyringError> too_large(std::string_view value) {
  // A value of exactly the limit is accepted; one byte more is refused.
  if (value.size() <= platform::kKeyringValueLimit) return std::nullopt;
  return platform::KeyringError{platform::KeyringError::Kind::too_large, "The value is larger than the keyring takes"};
}

}  // namespace

// The caller must already hold m_. Counting comes before the comparison, so the first call is
// number 1 and 0 stays free to mean no injection.
std::optional<platform::KeyringError> FakeKeyring::enter() {
  ++calls_;
  if (fail_at_ != 0 && (calls_ == fail_at_ || (fail_onwards_ && calls_ > fail_at_))) return error_;
  return std::nullopt;
}

platform::KeyringResult<std::string> FakeKeyring::find(std::string_view service, std::string_view account) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  auto it = items_.find(key(service, account));
  if (it == items_.end()) return {std::nullopt, not_found()};
  return {it->second, std::nullopt};
}

platform::KeyringResult<platform::KeyringDone> FakeKeyring::add(std::string_view service, std::string_view account,
                                                                std::string_view value) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  // Checked before the map, so an oversized value gives too_large even when the item already
  // exists.
  if (auto e = too_large(value)) return {std::nullopt, e};
  // try_emplace leaves an existing value as it was, so a duplicate add changes nothing.
  auto [it, inserted] = items_.try_emplace(key(service, account), std::string(value));
  if (!inserted) {
    return {std::nullopt,
            platform::KeyringError{platform::KeyringError::Kind::duplicate, "The keyring already holds an item for this service and account"}};
  }
  return {platform::KeyringDone{}, std::nullopt};
}

platform::KeyringResult<platform::KeyringDone> FakeKeyring::modify(std::string_view service, std::string_view account,
                                                                   std::string_view value) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  if (auto e = too_large(value)) return {std::nullopt, e};
  auto it = items_.find(key(service, account));
  if (it == items_.end()) return {std::nullopt, not_found()};
  it->second = std::string(value);
  return {platform::KeyringDone{}, std::nullopt};
}

platform::KeyringResult<platform::KeyringDone> FakeKeyring::remove(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  // Erasing an absent key does nothing, so removing a missing item also succeeds.
  items_.erase(key(service, account));
  return {platform::KeyringDone{}, std::nullopt};
}

void FakeKeyring::fail_at_call(std::size_t n, platform::KeyringError error) {
  std::lock_guard lock(m_);
  // With 4 calls made and n = 2 this stores 6: call 5 passes, call 6 fails. Passing 0 disarms the
  // injection.
  fail_at_ = n == 0 ? 0 : calls_ + n;
  fail_onwards_ = false;
  error_ = std::move(error);
}

void FakeKeyring::fail_from_call(std::size_t n, platform::KeyringError error) {
  std::lock_guard lock(m_);
  fail_at_ = n == 0 ? 0 : calls_ + n;
  fail_onwards_ = true;
  error_ = std::move(error);
}

void FakeKeyring::clear_failures() {
  std::lock_guard lock(m_);
  fail_at_ = 0;
  fail_onwards_ = false;
}

std::size_t FakeKeyring::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

std::optional<std::string> FakeKeyring::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(m_);
  auto it = items_.find(key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeKeyring::size() const {
  std::lock_guard lock(m_);
  return items_.size();
}

}  // namespace otl::test::support
