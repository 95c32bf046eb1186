/*
 * Stores, deletes and probes named secrets of the user service without handing a value back. Each
 * command turns its name into an entry through open_user_credential, which runs check_secret_name
 * before the keyring is touched, then passes the entry to the secret store. A failure of either
 * step leaves the command coded "credential".
 */
#include "otl/store/credentials.hpp"

#include <array>

#include "otl/core/text.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::store {
namespace {

constexpr std::array<std::string_view, 2> kHostKeyPrefixes = {"otl-vantle-poc:hostkey:",
                                                              "otl-vantle-internal:hostkey:v1:"};
// Saved connections keep their secrets in the same service under "otl-vantle:connection:...";
// every account of the system's own naming is kept away from these commands.
constexpr std::array<std::string_view, 2> kInternalPrefixes = {"otl-vantle:", "otl-vantle-"};

bool starts_with_any(std::string_view text, const auto& prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

Err credential_error(std::string message) { return err(coded("credential", message)); }

// The entry gets no overflow directory of its own, so a long value goes to the process-wide
// default one.
Result<SecretEntry> open_user_credential(std::string_view name) {
  OTL_ASSIGN(auto account, check_secret_name(name));
  return open_secret_entry(kUserSecretService, account);
}

}  // namespace

Result<std::string> check_secret_name(std::string_view name) {
  auto trimmed = trim_unicode(name);
  if (trimmed.empty()) return err("Credential name must not be empty");
  // Only the comparison uses the folded copy: " OTL-Vantle:x " becomes "otl-vantle:x" and is
  // refused, while " MyKey " is returned as "MyKey".
  auto folded = ascii_lower(trimmed);
  // Both host-key prefixes also begin with "otl-vantle-", so this test must come first or its
  // message would never be given.
  if (starts_with_any(folded, kHostKeyPrefixes)) {
    return err("Reserved host-key credential names cannot be accessed through secret commands");
  }
  if (starts_with_any(folded, kInternalPrefixes)) {
    return err("Reserved internal credential names cannot be accessed through secret commands");
  }
  return std::string(trimmed);
}

Result<std::nullptr_t> credential_set(std::string_view name, std::string_view value) {
  auto entry = open_user_credential(name);
  if (!entry) return credential_error(std::move(entry).error());
  auto written = write_secret(*entry, value);
  if (!written) return credential_error(std::move(written).error());
  return nullptr;
}

Result<std::nullptr_t> credential_delete(std::string_view name) {
  auto entry = open_user_credential(name);
  if (!entry) return credential_error(std::move(entry).error());
  auto deleted = delete_secret(*entry);
  if (!deleted) return credential_error(std::move(deleted).error());
  return nullptr;
}

Result<bool> credential_exists(std::string_view name) {
  auto entry = open_user_credential(name);
  if (!entry) return credential_error(std::move(entry).error());
  // The whole value is read to answer, so an unreadable one is a failure, not false.
  auto read = read_secret(*entry);
  if (!read) return credential_error(std::move(read).error());
  return read->has_value();
}

}  // namespace otl::store
