/*
 * Deletes a saved connection together with the secrets stored for it and for its jump hosts. The
 * account names are derived from the stored profile, the present secrets are read into a snapshot,
 * the configuration is written without the profile, and only then are the secrets deleted. If a
 * deletion fails, the snapshot is written back, but the configuration stays deleted and the caller
 * gets an error. The mutation lock spans all of these steps.
 */
#include "otl/store/connection_delete.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "otl/store/connection_save.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::store {
namespace {

constexpr std::array<std::string_view, 3> kSecretKinds = {"password", "passphrase", "privateKey"};

// Does nothing when the settings are not an object or hold no such array. Elements that are not
// strings are kept.
void drop_active_session(json::Json& settings, std::string_view id) {
  if (!settings.is_object()) return;
  auto it = settings.find("activeSessions");
  if (it == settings.end() || !it->is_array()) return;
  auto& list = *it;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const json::Json& v) { return v.is_string() && v.get_ref<const std::string&>() == id; }),
             list.end());
}

}  // namespace

// A null profile gives just the three names of the connection itself. Hops with the same identity
// share their names, hence the duplicate check: two different hops give 3 + 6 = 9 names, two with
// one identity give 6.
std::vector<std::string> connection_secret_accounts(std::string_view id, const ConnectionProfile* profile) {
  std::vector<std::string> names;
  for (auto kind : kSecretKinds) names.push_back(connection_secret_account(id, kind));
  if (!profile) return names;
  for (const auto& hop : profile->jump) {
    const auto identity = compute_hop_identity(hop.host, hop.username, hop.port);
    for (auto kind : kSecretKinds) {
      auto name = jump_host_secret_account(id, identity, kind);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

Result<bool> delete_connection(ConfigStoreSlot& slot, std::string_view id) {
  OTL_ASSIGN(auto store, acquire_config_store(slot));
  // Held across the snapshot, the write and the deletions, so no save or other delete of this
  // process interleaves.
  OTL_ASSIGN(auto mutation, store->lock_config_mutation());
  StoreData copy;
  {
    OTL_ASSIGN(auto data, store->lock_config_data());
    copy = *data;
  }

  const auto& list = copy.connections;
  auto found = std::find_if(list.begin(), list.end(), [&](const ConnectionProfile& p) { return p.id == id; });
  std::optional<ConnectionProfile> existing;
  if (found != list.end()) existing = *found;
  // Must run before the profile is erased, since the hop names can only be computed from its jump
  // list.
  const auto accounts = connection_secret_accounts(id, existing ? &*existing : nullptr);

  const auto& dir = store->secrets_dir();
  std::vector<SecretSnapshotEntry> snapshot;
  for (const auto& account : accounts) {
    // A failed read returns here, while configuration and secrets are both still untouched.
    OTL_ASSIGN(auto previous, read_named_secret(dir, account));
    snapshot.push_back({account, std::move(previous)});
  }

  const auto before = copy.connections.size();
  std::erase_if(copy.connections, [&](const ConnectionProfile& p) { return p.id == id; });
  // False for an unknown id, yet the configuration is still written and the three names derived
  // from the id are still deleted.
  const bool removed = copy.connections.size() < before;
  drop_active_session(copy.settings, id);
  OTL_TRY(write_config_file(*store, copy));

  for (const auto& account : accounts) {
    auto deleted = delete_named_secret(dir, account);
    if (deleted) continue;
    // The snapshot holds every account, so this also brings back secrets deleted in earlier rounds
    // of the loop.
    auto restored = apply_secret_updates(*store, snapshot);
    if (restored) {
      return err("Connection configuration was deleted, but credential deletion failed and was rolled back: " +
                 deleted.error());
    }
    return err("Connection configuration was deleted, but credential deletion failed (" + deleted.error() +
               ") and credential rollback failed (" + restored.error() + "); orphaned credentials may remain");
  }
  return removed;
}

}  // namespace otl::store
