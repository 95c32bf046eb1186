// Snapshots, updates and restores of the secrets a connection save changes.
#include <algorithm>

#include "otl/store/connection_save.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::store {
namespace {

// These must match the kinds that plan_updates uses, because account names are built from them.
constexpr std::string_view kSecretKinds[] = {"password", "passphrase", "privateKey"};

}  // namespace

// Gives one entry per planned update, in the same order. A single failed read abandons the whole
// snapshot, so updates never start without a complete way back.
Result<std::vector<SecretSnapshotEntry>> snapshot_connection_secrets(ConfigStore& store,
                                                                     const std::vector<SecretUpdate>& updates) {
  std::vector<SecretSnapshotEntry> snapshot;
  snapshot.reserve(updates.size());
  for (const auto& update : updates) {
    OTL_ASSIGN(auto previous, read_named_secret(store.secrets_dir(), update.account));
    snapshot.push_back(SecretSnapshotEntry{update.account, std::move(previous)});
  }
  return snapshot;
}

// A set clear flag or an empty value deletes, an absent value leaves the secret alone, and
// anything else is written.
Result<void> update_named_secret(const std::filesystem::path& secrets_dir, std::string_view account, bool clear,
                                 const std::optional<std::string>& value) {
  // Opened before the choice is made, so an entry that cannot be opened is an error even when
  // nothing would change.
  OTL_ASSIGN(auto entry, open_named_secret_entry(secrets_dir, account));
  if (clear || (value && value->empty())) return delete_secret(entry);
  if (!value) return ok();
  return write_secret(entry, *value);
}

Result<void> apply_connection_secret_updates(ConfigStore& store, const std::vector<SecretUpdate>& updates) {
  for (const auto& update : updates) {
    // Stops at the first failure: if the second of three updates fails, the first stays applied
    // and the third is not tried. The caller has to restore from the snapshot.
    auto r = update_named_secret(store.secrets_dir(), update.account, update.clear, update.value);
    if (!r) return err(update.label + ": " + r.error());
  }
  return ok();
}

// Unlike the forward pass, this carries on after a failure to restore as much as possible, and
// joins the errors with "; ".
Result<void> apply_secret_updates(ConfigStore& store, const std::vector<SecretSnapshotEntry>& snapshot) {
  std::string failures;
  for (const auto& entry : snapshot) {
    // An absent previous value deletes; an empty one deletes too (update_named_secret's rule).
    auto r = update_named_secret(store.secrets_dir(), entry.account, !entry.previous, entry.previous);
    if (r) continue;
    if (!failures.empty()) failures += "; ";
    failures += entry.account + ": " + r.error();
  }
  if (!failures.empty()) return err(std::move(failures));
  return ok();
}

void delete_removed_hop_secrets(ConfigStore& store, const ConnectionProfile& existing,
                                const ConnectionProfile& saved) {
  std::vector<std::string> kept;
  // Comparing identities means that reordering hops removes nothing, while changing a hop's port
  // from 22 to 2222 makes its old secrets removable.
  for (const auto& hop : saved.jump) kept.push_back(compute_hop_identity(hop.host, hop.username, hop.port));
  std::vector<std::string> removed;
  for (const auto& hop : existing.jump) {
    std::string identity = compute_hop_identity(hop.host, hop.username, hop.port);
    if (std::find(kept.begin(), kept.end(), identity) != kept.end()) continue;
    // Stored hops may share an identity, and its secrets need deleting only once.
    if (std::find(removed.begin(), removed.end(), identity) != removed.end()) continue;
    removed.push_back(std::move(identity));
  }
  for (const auto& identity : removed) {
    for (auto kind : kSecretKinds) {
      // Best effort: the save itself has succeeded; a leftover secret is unreachable.
      (void)delete_named_secret(store.secrets_dir(), jump_host_secret_account(saved.id, identity, kind));
    }
  }
}

}  // namespace otl::store
