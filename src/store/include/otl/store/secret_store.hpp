#pragma once
// Every secret of the system is read and written here: a text value addressed by a keyring
// service and account. Values up to 2048 bytes live in the keyring; longer ones (or ones the
// keyring refuses as too long) live in an overflow file of the secrets directory, sealed with
// AES-256-GCM under a random master key that itself lives in the keyring.
//
// Every operation runs under one process-wide lock and blocks on the keyring: call these from
// a blocking pool, never from an async runtime's event threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl::store {

inline constexpr std::string_view kUserSecretService = "otl-vantle-user";
inline constexpr std::string_view kMasterKeyService = "otl-vantle-master";
inline constexpr std::string_view kMasterKeyAccount = "overflow-v1";
inline constexpr std::string_view kHostKeySecretService = "otl-vantle-internal-hostkey";

// Values longer than this go to an overflow file.
inline constexpr std::size_t kKeyringSecretLimit = 2048;

// One open secret; a plain value, dropped after use.
struct SecretEntry {
  std::string service;
  std::string account;
  std::string overflow_identity;  // service, U+001F, account
  std::optional<std::filesystem::path> overflow_dir;  // absent: the default secrets directory
};

// The process-wide directory for overflow files of entries without a directory of their own.
void set_default_secrets_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> default_secrets_dir();

Result<SecretEntry> open_secret_entry(std::string_view service, std::string_view account);
// An entry of the user service with its own overflow directory.
Result<SecretEntry> open_named_secret_entry(const std::filesystem::path& overflow_dir, std::string_view account);

// The value, nothing when there is none, or an error text.
Result<std::optional<std::string>> read_secret(const SecretEntry& entry);
Result<void> write_secret(const SecretEntry& entry, std::string_view value);
// Removes the value everywhere; a value that does not exist is success.
Result<void> delete_secret(const SecretEntry& entry);

Result<std::optional<std::string>> read_named_secret(const std::filesystem::path& overflow_dir, std::string_view account);
Result<void> delete_named_secret(const std::filesystem::path& overflow_dir, std::string_view account);

// Kinds of connection secrets: "password", "passphrase", "privateKey".
std::string connection_secret_account(std::string_view connection_id, std::string_view kind);
std::string jump_host_secret_account(std::string_view connection_id, std::string_view hop_identity,
                                     std::string_view kind);
Result<std::optional<std::string>> read_connection_secret(const std::filesystem::path& secrets_dir,
                                                          std::string_view connection_id, std::string_view kind);
// hop_number counts from 1; failures name the hop ("Could not read the password of Jump host 1 (...)").
Result<std::optional<std::string>> read_jump_host_secret(const std::filesystem::path& secrets_dir,
                                                         std::string_view connection_id,
                                                         std::string_view hop_identity, std::size_t hop_number,
                                                         std::string_view host, std::uint16_t port,
                                                         std::string_view kind);

// The overflow file's path; nothing when neither the entry nor the process has a directory.
std::optional<std::filesystem::path> locate_secret_overflow_file(const SecretEntry& entry);
// Removes the overflow file and its temporary sibling; missing files and no directory are success.
Result<void> delete_secret_overflow_file(const SecretEntry& entry);

using OverflowMasterKey = std::array<std::uint8_t, 32>;
// Reads the master key from the keyring, creating it when there is none.
Result<OverflowMasterKey> load_overflow_master_key();

}  // namespace otl::store
