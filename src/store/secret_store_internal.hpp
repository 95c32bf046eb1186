#pragma once
// Pieces of the secret store shared by its source files; not part of the store's interface.
#include <mutex>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::store::detail {

// Serialises every secret operation of the process, keyring and overflow files together.
std::mutex& secret_lock();

// load_overflow_master_key for a caller that already holds the secret lock.
Result<OverflowMasterKey> load_master_key_locked();

// The overflow blob: "OTL1", 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag; the
// identity is the associated data.
inline constexpr std::string_view kOverflowMagic = "OTL1";
inline constexpr std::size_t kOverflowNonceSize = 12;
inline constexpr std::size_t kOverflowTagSize = 16;
Result<std::string> seal_overflow_blob(const OverflowMasterKey& key, std::string_view identity,
                                       std::string_view plaintext);
// The plaintext bytes (not yet checked for UTF-8).
Result<std::string> open_overflow_blob(const OverflowMasterKey& key, std::string_view identity,
                                       std::string_view blob);

// Removes the overflow file and its temporary sibling, without taking the lock.
Result<void> delete_overflow_file_locked(const SecretEntry& entry);

std::filesystem::path overflow_temp_path(const std::filesystem::path& final_path);

}  // namespace otl::store::detail
