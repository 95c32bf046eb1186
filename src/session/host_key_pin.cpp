/*
 * Checks a server's host key against the fingerprint saved for its host and port. The hook calls
 * check_host_key_pin, which derives an account name from the normalized host, reads the pin and
 * compares. Without a pin, the strict policy refuses; otherwise the key is pinned and read back
 * before acceptance. One mutex spans that whole sequence and another guards only the replaceable
 * store pointer, taken second when both are held.
 */
#include "otl/session/host_key_pin.hpp"

#include <arpa/inet.h>

#include <mutex>

#include "otl/core/text.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::session {

namespace {

std::mutex& pin_lock() {
  static std::mutex m;
  return m;
}

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// Pins are secrets: the program keeps them through the secret store (keyring, and the
// encrypted overflow files the store uses for long values).
class SecretStorePins : public PinStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    OTL_ASSIGN(auto entry, otl::store::open_secret_entry(service, account));
    return otl::store::read_secret(entry);
  }
  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override {
    OTL_ASSIGN(auto entry, otl::store::open_secret_entry(service, account));
    return otl::store::write_secret(entry, value);
  }
};

std::shared_ptr<PinStore>& store_slot() {
  static std::shared_ptr<PinStore> s = std::make_shared<SecretStorePins>();
  return s;
}

// Turns "[::1]" into "::1", the form inet_pton can parse.
std::string strip_brackets(std::string_view text) {
  auto t = otl::trim_unicode(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

}  // namespace

HostKeyCheck new_host_key_check(std::string host, std::uint16_t port, HostKeyPolicy policy) {
  return HostKeyCheck{strip_brackets(host), port, policy};
}

Result<std::string> normalize_pin_host(std::string_view host) {
  std::string h(otl::trim_unicode(host));
  if (h.empty()) return err("Host must not be empty");
  unsigned char buf[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, text, sizeof text)) return std::string(text);
  // The round trip through binary gives every spelling of an address one pin: "2001:DB8:0:0::1"
  // becomes "2001:db8::1".
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, text, sizeof text)) return std::string(text);
  std::string lower = otl::ascii_lower(h);
  // "Example.COM." and "example.com" share a pin; a lone "." becomes empty here, hence the second
  // check.
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower.empty()) return err("Host must not be empty");
  return lower;
}

Result<std::string> host_key_pin_account(std::string_view host, std::uint16_t port) {
  if (port == 0) return err("Port must be between 1 and 65535");
  OTL_ASSIGN(auto normalized, normalize_pin_host(host));
  return std::string(kHostKeyAccountPrefix) + normalized + ":" + std::to_string(port);
}

// Returns a shared owner, so a check under way keeps its store alive if set_pin_store replaces it.
std::shared_ptr<PinStore> pin_store() {
  std::lock_guard lock(store_mutex());
  return store_slot();
}

// A null store brings back the secret store.
void set_pin_store(std::shared_ptr<PinStore> store) {
  std::lock_guard lock(store_mutex());
  store_slot() = store ? std::move(store) : std::make_shared<SecretStorePins>();
}

Result<void> check_host_key_pin(const HostKeyCheck& check, std::string_view key_blob) {
  // The blob arrives encoded by the transport; the fingerprint is taken before the lock.
  std::string fingerprint = ssh::host_key_fingerprint(key_blob);
  // Held across the store calls: otherwise two first connections could both find no pin, and the
  // later write would replace the earlier one.
  std::lock_guard lock(pin_lock());
  if (check.port == 0) return err("Port must be between 1 and 65535");
  OTL_ASSIGN(auto account, host_key_pin_account(check.host, check.port));
  auto store = pin_store();
  OTL_ASSIGN(auto stored, store->read(kHostKeyService, account));
  if (stored) {
    if (*stored == fingerprint) return ok();
    // A differing key is refused under every policy, and the stored pin stays as it was.
    return err(std::string(kHostKeyChanged));
  }
  if (check.policy == HostKeyPolicy::strict) return err(std::string(kHostKeyNotPinned));
  OTL_TRY(store->write(kHostKeyService, account, fingerprint));
  // A write that reports success is not enough; the key is accepted only if the store returns the
  // same fingerprint.
  OTL_ASSIGN(auto back, store->read(kHostKeyService, account));
  if (!back) return err(std::string(kHostKeyPinDisappeared));
  if (*back != fingerprint) return err(std::string(kHostKeyPinMismatch));
  return ok();
}

ssh::HostKeyHook host_key_pin_hook(HostKeyCheck check) {
  return [check = std::move(check)](const ssh::HostKey& key) -> ssh::Expected<void> {
    auto r = check_host_key_pin(check, key.blob);
    // The host_key kind lets code_of report this failure under its own code instead of the
    // caller's.
    if (!r) return ssh::make_error(ssh::ErrorKind::host_key, std::move(r).error());
    return {};
  };
}

}  // namespace otl::session
