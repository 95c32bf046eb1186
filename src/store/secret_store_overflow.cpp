// Overflow files: their location, the sealed blob and the master key that seals them.
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "otl/core/crypto.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/text.hpp"
#include "otl/platform/keyring.hpp"
#include "secret_store_internal.hpp"

namespace otl::store {
namespace detail {
namespace {

// Seals secrets into overflow files with AES-256-GCM, opens them again, and finds and deletes
// those files. The one master key lives as hex text in the platform keyring: loading it parses the
// stored entry or, if there is none, creates one. Sealing and opening share one cipher setup,
// which binds the identity to the ciphertext, so a blob opens only under the key and identity that
// sealed it. Functions ending in `_locked` expect the caller to hold the secret lock; the public
// wrappers at the end take it.
constexpr std::size_t kHeaderSize = 4 + kOverflowNonceSize;
// An empty plaintext still yields header and tag, 16 + 16 = 32 bytes, so a shorter blob cannot be
// complete.
constexpr std::size_t kMinimumBlob = kHeaderSize + kOverflowTagSize;
constexpr const char* kCipherInitFailed = "Could not initialize the overflow cipher";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A new context keyed for AES-256-GCM with a 12-byte nonce and the identity as associated data.
Result<CipherCtx> keyed_cipher(bool encrypt, const OverflowMasterKey& key, const unsigned char* nonce,
                               std::string_view identity) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return err(kCipherInitFailed);
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int len = 0;
  // The order matters: the cipher must be set before its nonce length can be, and the key and
  // nonce go in last. The update with a null output feeds the identity in as associated data,
  // which has to happen before any payload bytes.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kOverflowNonceSize, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      update(ctx.get(), nullptr, &len, bytes_of(identity), static_cast<int>(identity.size())) != 1) {
    return err(kCipherInitFailed);
  }
  return Result<CipherCtx>(std::move(ctx));
}

}  // namespace

Result<std::string> seal_overflow_blob(const OverflowMasterKey& key, std::string_view identity,
                                       std::string_view plaintext) {
  // Each seal draws a fresh nonce, because GCM loses both secrecy and integrity when a nonce
  // repeats under the same key.
  std::array<unsigned char, kOverflowNonceSize> nonce{};
  if (!random_bytes(nonce)) return err("Could not generate an overflow nonce");
  OTL_ASSIGN(auto ctx, keyed_cipher(true, key, nonce.data(), identity));

  std::string blob(kOverflowMagic);
  blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // Sized in full before `out` is taken, since a later resize could move the buffer. A 100-byte
  // plaintext gives 16 + 100 + 16 = 132 bytes, with the ciphertext starting at offset 16.
  blob.resize(kHeaderSize + plaintext.size() + kOverflowTagSize);
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + kHeaderSize;
  int len = 0, tail = 0;
  // GCM ciphertext is as long as its plaintext, so the tag goes at `plaintext.size()`. It can be
  // fetched only after the final call.
  if (EVP_EncryptUpdate(ctx.get(), out, &len, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kOverflowTagSize, out + plaintext.size()) != 1) {
    return err("Could not encrypt the overflow secret");
  }
  return blob;
}

Result<std::string> open_overflow_blob(const OverflowMasterKey& key, std::string_view identity,
                                       std::string_view blob) {
  // This check comes first because the unsigned subtractions below would wrap on a shorter blob.
  if (blob.size() < kMinimumBlob) return err("The encrypted secret file is truncated or not an OTL1 overflow blob");
  if (blob.substr(0, kOverflowMagic.size()) != kOverflowMagic) {
    return err("The encrypted secret file has an unsupported format; refusing to read it");
  }
  OTL_ASSIGN(auto ctx, keyed_cipher(false, key, bytes_of(blob) + kOverflowMagic.size(), identity));
  // In a 132-byte blob this is the 100 bytes from offset 16; in a 32-byte one it is empty, and the
  // tag is still verified.
  auto body = blob.substr(kHeaderSize, blob.size() - kMinimumBlob);
  std::string tag(blob.substr(blob.size() - kOverflowTagSize));
  std::string plain(body.size(), '\0');
  int len = 0, tail = 0;
  // The final call compares the tag, so the tag must be set before it. Until that succeeds `plain`
  // holds unauthenticated bytes, which is why it is returned only when all three calls pass.
  bool ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes_of(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kOverflowTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  // A wrong key, another identity and altered bytes all show up as the same tag mismatch, so one
  // message names them together.
  if (!ok) {
    return err(
        "Could not decrypt the overflow secret: the master key is missing, the file was tampered with, or it "
        "belongs to a different credential");
  }
  return plain;
}

std::filesystem::path overflow_temp_path(const std::filesystem::path& final_path) {
  auto tmp = final_path;
  // Replaces only the last extension: `ab.secret` becomes `ab.secret.tmp` in the same directory.
  tmp.replace_extension(".secret.tmp");
  return tmp;
}

// Having no location, or files that are already gone, counts as success. A failure on the first
// path does not stop the attempt on the second; if both fail, the later error is the one returned.
Result<void> delete_overflow_file_locked(const SecretEntry& entry) {
  auto path = locate_secret_overflow_file(entry);
  if (!path) return ok();
  Result<void> result;
  for (const auto& p : {*path, overflow_temp_path(*path)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      result = err("Could not delete encrypted secret " + p.string() + ": " + errno_text(errno));
    }
  }
  return result;
}

namespace {

constexpr std::size_t kMasterKeyHexLength = 64;

Result<OverflowMasterKey> parse_master_key(std::string_view stored) {
  auto text = trim_unicode(stored);
  // The length is checked before decoding, so the 64 digits give exactly the 32 bytes copied into
  // the key. A corrupt entry is an error and is not replaced by a new key, which could not open
  // the existing files.
  if (text.size() != kMasterKeyHexLength) {
    return err("The overflow master key in the platform keyring is corrupt (expected " +
               std::to_string(kMasterKeyHexLength) + " hex characters, found " + std::to_string(text.size()) +
               "); encrypted secrets cannot be read");
  }
  auto decoded = hex_decode(text);
  if (!decoded) return err("The overflow master key in the platform keyring is corrupt; encrypted secrets cannot be read");
  OverflowMasterKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

Result<OverflowMasterKey> create_master_key(const SecretEntry& entry) {
  auto& keyring = platform::keyring();
  OverflowMasterKey key{};
  if (!random_bytes(key)) return err("Could not generate the overflow master key");
  std::string text = hex_lower(key);
  auto added = keyring.add(entry.service, entry.account, text);
  if (!added.ok()) {
    // Another process created the key first: theirs is the key.
    if (added.error->kind == platform::KeyringError::Kind::duplicate) {
      auto theirs = keyring.find(entry.service, entry.account);
      if (!theirs.ok()) {
        return err("Could not read the overflow master key from the platform keyring: " + theirs.error->message);
      }
      return parse_master_key(*theirs.value);
    }
    return err("Could not save the overflow master key: " + added.error->message);
  }
  // The key is handed out only once the keyring returns the same text; files sealed under a key
  // that was not stored properly could not be opened later.
  auto back = keyring.find(entry.service, entry.account);
  if (!back.ok()) return err("Could not verify the overflow master key: " + back.error->message);
  if (*back.value != text) {
    return err(
        "The overflow master key did not read back identically from the platform keyring; refusing to encrypt "
        "secrets");
  }
  return key;
}

}  // namespace

Result<OverflowMasterKey> load_master_key_locked() {
  auto entry = open_secret_entry(kMasterKeyService, kMasterKeyAccount);
  if (!entry) return err("Could not open the overflow master key: " + entry.error());
  auto found = platform::keyring().find(entry->service, entry->account);
  if (found.ok()) return parse_master_key(*found.value);
  // Only a definite "not found" leads to a new key. Other keyring failures are reported, since a
  // key may well exist behind them.
  if (found.error->kind == platform::KeyringError::Kind::not_found) return create_master_key(*entry);
  return err("Could not read the overflow master key from the platform keyring: " + found.error->message);
}

}  // namespace detail

std::optional<std::filesystem::path> locate_secret_overflow_file(const SecretEntry& entry) {
  auto dir = entry.overflow_dir ? entry.overflow_dir : default_secrets_dir();
  if (!dir) return std::nullopt;
  // The name is the hex SHA-256 of the identity, so one identity maps to one file per directory
  // and its characters never reach the path.
  return *dir / (hex_lower(sha256(entry.overflow_identity)) + ".secret");
}

Result<void> delete_secret_overflow_file(const SecretEntry& entry) {
  std::lock_guard lock(detail::secret_lock());
  return detail::delete_overflow_file_locked(entry);
}

Result<OverflowMasterKey> load_overflow_master_key() {
  // `std::mutex` is not recursive, so code already holding the lock must call the `_locked` form
  // instead.
  std::lock_guard lock(detail::secret_lock());
  return detail::load_master_key_locked();
}

}  // namespace otl::store
