// Reads prefer the keyring; writes put short values in the keyring and long ones in an
// overflow file, removing the other copy so no older value survives.
#include "otl/store/secret_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "otl/core/fs.hpp"
#include "otl/core/text.hpp"
#include "otl/platform/keyring.hpp"
#include "secret_store_internal.hpp"

namespace otl::store {

namespace detail {
// Held by read_secret, write_secret and delete_secret for their whole run, so within the process
// no reader sees a value halfway between keyring and file. The mutex is not recursive: code
// running under it must not call those three again.
std::mutex& secret_lock() {
  static std::mutex m;
  return m;
}
}  // namespace detail

namespace {

using platform::KeyringError;

// Has its own mutex, so the directory can be set or asked for while a keyring call blocks under
// secret_lock.
struct DefaultDir {
  std::mutex m;
  std::optional<std::filesystem::path> dir;
};
DefaultDir& default_dir() {
  static DefaultDir d;
  return d;
}

constexpr const char* kNotUtf8 = "invalid utf-8 sequence";

// Stores a short value: replace an existing item, else create it.
platform::KeyringResult<platform::KeyringDone> store_in_keyring(const SecretEntry& entry, std::string_view value) {
  auto& keyring = platform::keyring();
  auto r = keyring.modify(entry.service, entry.account, value);
  // Any failure but not_found goes back unchanged; write_secret relies on seeing too_large to turn
  // to the overflow file.
  if (r.ok() || r.error->kind != KeyringError::Kind::not_found) return r;
  // At most three keyring calls are made: if the item vanishes again after a duplicate, the last
  // modify's not_found is the answer.
  r = keyring.add(entry.service, entry.account, value);
  // Created by someone else in the meantime: replace theirs, as a plain write would.
  if (!r.ok() && r.error->kind == KeyringError::Kind::duplicate) r = keyring.modify(entry.service, entry.account, value);
  return r;
}

// Runs with secret_lock held by write_secret. The key and the sealed blob are ready before the
// directory is touched, so a failure in either leaves an earlier overflow file as it was.
Result<void> write_overflow(const SecretEntry& entry, std::string_view value) {
  auto path = locate_secret_overflow_file(entry);
  if (!path) return err("The encrypted secret store is not configured");
  OTL_ASSIGN(auto key, detail::load_master_key_locked());
  OTL_ASSIGN(auto blob, detail::seal_overflow_blob(key, entry.overflow_identity, value));

  auto dir = path->parent_path();
  // A bare file name such as "x" has an empty parent, which could be neither created nor
  // restricted.
  if (dir.empty()) return err("The encrypted secret store path has no directory");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("Could not create encrypted secret directory " + dir.string() + ": " + ec.message());
  // create_directories leaves an existing directory's mode alone and subjects a new one to the
  // umask, so the mode is set on every write.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return err("Could not restrict encrypted secret directory " + dir.string() + ": " + errno_text(errno));
  }

  auto tmp = detail::overflow_temp_path(*path);
  AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_path = tmp;
  if (auto failed = write_file_atomic(*path, blob, options)) {
    switch (failed->step) {
      case AtomicStep::restrict:
        return err("Could not restrict encrypted secret " + tmp.string() + ": " + failed->system);
      // These two steps concern the final path, so the message names it; the others name the
      // temporary file.
      case AtomicStep::rename:
      case AtomicStep::dir_sync:
        return err("Could not commit encrypted secret " + path->string() + ": " + failed->system);
      default:
        return err("Could not write encrypted secret " + tmp.string() + ": " + failed->system);
    }
  }

  // Reads look in the keyring first, so an old item left there would hide the new file. It is
  // removed only after the file is committed, so that a failed write does not cost the old value.
  auto removed = platform::keyring().remove(entry.service, entry.account);
  if (!removed.ok()) {
    return err(
        "Secret was saved to the encrypted overflow store, but the superseded keyring credential could not be "
        "removed: " +
        removed.error->message);
  }
  return ok();
}

}  // namespace

// Passing nothing unsets the directory: entries without their own then fail on long writes, and
// reads find only what the keyring holds.
void set_default_secrets_dir(std::optional<std::filesystem::path> dir) {
  auto& d = default_dir();
  std::lock_guard lock(d.m);
  d.dir = std::move(dir);
}

std::optional<std::filesystem::path> default_secrets_dir() {
  auto& d = default_dir();
  std::lock_guard lock(d.m);
  return d.dir;
}

Result<SecretEntry> open_secret_entry(std::string_view service, std::string_view account) {
  // The keyring names items by UTF-8 text; anything else it cannot address.
  auto usable = [](std::string_view s) { return is_valid_utf8(s) && s.find('\0') == std::string_view::npos; };
  if (!usable(service) || !usable(account)) {
    return err("Could not open credential: the keyring takes service and account names only as UTF-8 text");
  }
  SecretEntry entry;
  entry.service = std::string(service);
  entry.account = std::string(account);
  // The separator keeps pairs apart that would otherwise run together, such as "ab" with "c" and
  // "a" with "bc". Sealing and opening both receive this string, so its form matters to files
  // already on disk.
  entry.overflow_identity = entry.service + '\x1f' + entry.account;
  return entry;
}

Result<SecretEntry> open_named_secret_entry(const std::filesystem::path& overflow_dir, std::string_view account) {
  OTL_ASSIGN(auto entry, open_secret_entry(kUserSecretService, account));
  entry.overflow_dir = overflow_dir;
  return entry;
}

Result<std::optional<std::string>> read_secret(const SecretEntry& entry) {
  std::lock_guard lock(detail::secret_lock());
  auto found = platform::keyring().find(entry.service, entry.account);
  if (found.ok()) {
    if (!is_valid_utf8(*found.value)) {
      return err(std::string("Could not read credential: the stored value is not valid UTF-8 (") + kNotUtf8 + ")");
    }
    return std::move(*found.value);
  }
  // Only not_found leads on to the file. Going on after another failure could report an existing
  // secret as absent, or answer from the wrong copy.
  if (found.error->kind != KeyringError::Kind::not_found) return err("Could not read credential: " + found.error->message);

  auto path = locate_secret_overflow_file(entry);
  if (!path) return std::nullopt;
  ReadFileError read_error;
  auto blob = read_file(*path, &read_error);
  if (!blob) {
    // Missing in both places is a normal answer, not an error.
    if (read_error.not_found) return std::nullopt;
    return err("Could not read encrypted secret " + path->string() + ": " + read_error.system);
  }
  // The master key is loaded only once there is a blob to open, so looking up an absent secret
  // does not involve it.
  OTL_ASSIGN(auto key, detail::load_master_key_locked());
  OTL_ASSIGN(auto plain, detail::open_overflow_blob(key, entry.overflow_identity, *blob));
  if (!is_valid_utf8(plain)) return err(std::string("Encrypted secret is not valid UTF-8: ") + kNotUtf8);
  return std::optional<std::string>(std::move(plain));
}

Result<void> write_secret(const SecretEntry& entry, std::string_view value) {
  std::lock_guard lock(detail::secret_lock());
  // The limit counts bytes and is inclusive: 2048 bytes try the keyring, 2049 go straight to the
  // file. A shorter value the keyring calls too_large also ends up in the file.
  if (value.size() <= kKeyringSecretLimit) {
    auto stored = store_in_keyring(entry, value);
    // A leftover file would come back as the secret once the keyring item was gone. If removing it
    // fails, the caller gets that error although the new value is already stored.
    if (stored.ok()) return detail::delete_overflow_file_locked(entry);
    if (stored.error->kind != KeyringError::Kind::too_large) return err("Could not save credential: " + stored.error->message);
  }
  return write_overflow(entry, value);
}

Result<void> delete_secret(const SecretEntry& entry) {
  std::lock_guard lock(detail::secret_lock());
  // The keyring failure is kept rather than returned at once, so the file is still deleted. When
  // both fail, the two texts are joined with "; ".
  std::optional<std::string> keyring_failure;
  auto removed = platform::keyring().remove(entry.service, entry.account);
  if (!removed.ok()) keyring_failure = "Could not delete credential: " + removed.error->message;
  auto files = detail::delete_overflow_file_locked(entry);
  if (keyring_failure && !files) return err(*keyring_failure + "; " + files.error());
  if (keyring_failure) return err(*keyring_failure);
  return files;
}

Result<std::optional<std::string>> read_named_secret(const std::filesystem::path& overflow_dir, std::string_view account) {
  OTL_ASSIGN(auto entry, open_named_secret_entry(overflow_dir, account));
  return read_secret(entry);
}

Result<void> delete_named_secret(const std::filesystem::path& overflow_dir, std::string_view account) {
  OTL_ASSIGN(auto entry, open_named_secret_entry(overflow_dir, account));
  return delete_secret(entry);
}

// Id "conn-5-1" and kind "password" give "otl-vantle:connection:conn-5-1:password". Stored secrets
// are found by this exact text, and its prefix is one that check_secret_name refuses.
std::string connection_secret_account(std::string_view connection_id, std::string_view kind) {
  return "otl-vantle:connection:" + std::string(connection_id) + ":" + std::string(kind);
}

std::string jump_host_secret_account(std::string_view connection_id, std::string_view hop_identity,
                                     std::string_view kind) {
  // The ":jump:" part and the hop identity keep a hop's password apart from the connection's own.
  // The identity, not the hop's position, is used, so reordering hops does not lose their secrets.
  return "otl-vantle:connection:" + std::string(connection_id) + ":jump:" + std::string(hop_identity) + ":" +
         std::string(kind);
}

Result<std::optional<std::string>> read_connection_secret(const std::filesystem::path& secrets_dir,
                                                          std::string_view connection_id, std::string_view kind) {
  return read_named_secret(secrets_dir, connection_secret_account(connection_id, kind));
}

Result<std::optional<std::string>> read_jump_host_secret(const std::filesystem::path& secrets_dir,
                                                         std::string_view connection_id,
                                                         std::string_view hop_identity, std::size_t hop_number,
                                                         std::string_view host, std::uint16_t port,
                                                         std::string_view kind) {
  // The hop number, host and port serve only the failure text; the lookup uses the identity. For
  // "privateKey" on hop 1 at h:22 it begins "Could not read the private key of Jump host 1 (h:22):
  // ".
  auto read = read_named_secret(secrets_dir, jump_host_secret_account(connection_id, hop_identity, kind));
  if (read) return read;
  std::string label = kind == "privateKey" ? "private key" : std::string(kind);
  return err("Could not read the " + label + " of Jump host " + std::to_string(hop_number) + " (" + std::string(host) +
             ":" + std::to_string(port) + "): " + read.error());
}

}  // namespace otl::store
