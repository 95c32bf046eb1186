/*
 * Keeps keyring items in a map in memory and fails chosen calls on request. find, add, modify and
 * remove take the lock, then pass through enter(), which counts the call and may return the
 * planned error before the items are touched. The failure setters and the inspecting methods share
 * that lock but leave the count alone.
 */
#include "otl/platform/fake_keyring.hpp"

namespace otl::platform {
namespace {

// A pair keeps the names apart: ("a b", "c") and ("a", "b c") stay different items.
std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

KeyringError not_found() { return {KeyringError::Kind::not_found, "No such keyring item"}; }

std::optional<KeyringError> too_large(std::string_view value) {
  if (value.size() <= kKeyringValueLimit) return std::nullopt;
  return KeyringError{KeyringError::Kind::too_large, "The value is larger than the keyring takes"};
}

}  // namespace

// Call with m_ held. Counting comes first, so a failed call counts too.
std::optional<KeyringError> FakeKeyring::enter() {
  ++calls_;
  if (fail_at_ != 0 && (calls_ == fail_at_ || (fail_onwards_ && calls_ > fail_at_))) return error_;
  return std::nullopt;
}

KeyringResult<std::string> FakeKeyring::find(std::string_view service, std::string_view account) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  auto it = items_.find(key(service, account));
  if (it == items_.end()) return {std::nullopt, not_found()};
  return {it->second, std::nullopt};
}

KeyringResult<KeyringDone> FakeKeyring::add(std::string_view service, std::string_view account,
                                            std::string_view value) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  // Checked before the lookup: an oversized value gives too_large even when the item exists.
  // Exactly the limit passes.
  if (auto e = too_large(value)) return {std::nullopt, e};
  // try_emplace leaves an existing value untouched.
  auto [it, inserted] = items_.try_emplace(key(service, account), std::string(value));
  if (!inserted) {
    return {std::nullopt,
            KeyringError{KeyringError::Kind::duplicate, "The keyring already holds an item for this service and account"}};
  }
  return {KeyringDone{}, std::nullopt};
}

KeyringResult<KeyringDone> FakeKeyring::modify(std::string_view service, std::string_view account,
                                               std::string_view value) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  if (auto e = too_large(value)) return {std::nullopt, e};
  auto it = items_.find(key(service, account));
  if (it == items_.end()) return {std::nullopt, not_found()};
  it->second = std::string(value);
  return {KeyringDone{}, std::nullopt};
}

KeyringResult<KeyringDone> FakeKeyring::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(m_);
  if (auto e = enter()) return {std::nullopt, e};
  // Erasing an absent key does nothing, so a missing item is success.
  items_.erase(key(service, account));
  return {KeyringDone{}, std::nullopt};
}

void FakeKeyring::fail_at_call(std::size_t n, KeyringError error) {
  std::lock_guard lock(m_);
  // n counts from now: after 5 calls, n = 2 gives 7, so the next call passes and the one after
  // fails. 0 plans no failure.
  fail_at_ = n == 0 ? 0 : calls_ + n;
  fail_onwards_ = false;
  error_ = std::move(error);
}

void FakeKeyring::fail_from_call(std::size_t n, KeyringError error) {
  std::lock_guard lock(m_);
  fail_at_ = n == 0 ? 0 : calls_ + n;
  // Calls past fail_at_ keep failing until clear_failures() or a new plan.
  fail_onwards_ = true;
  error_ = std::move(error);
}

// The call count is kept, and error_ is not read while fail_at_ is 0.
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

}  // namespace otl::platform
