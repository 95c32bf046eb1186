#pragma once
// The connection save: config.json is written first, the secrets are changed afterwards, all
// under the store's mutation lock; a failed secret step puts the previous secrets back and
// repairs or removes the written profile.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"
#include "otl/store/connection_input.hpp"

namespace otl::store {

// One planned change of one stored secret: clear, or an empty value, deletes; no value keeps.
struct SecretUpdate {
  std::string account;
  std::string label;  // used in messages; never the value
  std::optional<std::string> value;
  bool clear = false;
};

struct SecretSnapshotEntry {
  std::string account;
  std::optional<std::string> previous;  // absent when nothing was stored
};

// "conn-{ms}-{n}", n from a process-wide counter starting at 1.
std::string next_connection_id();

// Replaces the profile with the same id in place, else appends it.
std::vector<ConnectionProfile> upsert_connection_profile(std::vector<ConnectionProfile> list,
                                                         ConnectionProfile profile);
// Upserts into a fresh copy of the document and writes it; the caller holds the mutation lock.
Result<void> resave_connection_profile(ConfigStore& store, const ConnectionProfile& profile);

Result<std::vector<SecretSnapshotEntry>> snapshot_connection_secrets(ConfigStore& store,
                                                                     const std::vector<SecretUpdate>& updates);
Result<void> update_named_secret(const std::filesystem::path& secrets_dir, std::string_view account, bool clear,
                                 const std::optional<std::string>& value);
// Stops at the first failure: "{label}: {failure}".
Result<void> apply_connection_secret_updates(ConfigStore& store, const std::vector<SecretUpdate>& updates);
// Puts a snapshot back; never stops early: "{account}: {failure}" joined with "; ".
Result<void> apply_secret_updates(ConfigStore& store, const std::vector<SecretSnapshotEntry>& snapshot);

// Deletes the three accounts of every hop identity of `existing` that `saved` no longer has.
void delete_removed_hop_secrets(ConfigStore& store, const ConnectionProfile& existing,
                                const ConnectionProfile& saved);
// Repairs or removes the written profile after a failed secret step; answers the final text.
std::string roll_back_connection_save(ConfigStore& store, const StoreData& unchanged,
                                      const std::optional<ConnectionProfile>& existing,
                                      const ConnectionProfile& profile, std::string_view primary,
                                      const std::optional<std::string>& restore_error);

// Takes the mutation lock itself: the caller must not hold it.
Result<ConnectionProfile> save_connection(ConfigStore& store, ConnectionInput input);

// Command bodies. Failures are uncoded texts for classify_session_error.
// connection_save: the compact JSON of the saved profile.
Result<std::string> connection_save_command(ConfigStoreSlot& slot, ConnectionInput input);
// forwards_save: the given list as compact JSON.
Result<std::string> forwards_save_command(ConfigStoreSlot& slot, std::string_view id,
                                          std::vector<ForwardDefinition> forwards);
Result<void> connection_set_restore_forwards_command(ConfigStoreSlot& slot, std::string_view id, bool enabled);

}  // namespace otl::store
