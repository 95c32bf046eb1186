// The transactional connection save.
#include "otl/store/connection_save.hpp"

#include <algorithm>
#include <atomic>

#include "otl/core/clock.hpp"
#include "otl/core/text.hpp"
#include "otl/store/connection_validation.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::store {
namespace {

// Shared by the whole process and atomic, so two ids made in the same millisecond still differ.
std::atomic<std::uint64_t> g_connection_counter{0};

bool blank(std::string_view s) { return trim_unicode(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

std::string hop_identity(const JumpHost& hop) { return compute_hop_identity(hop.host, hop.username, hop.port); }

// Returns the first stored hop with that identity, or null. The pointer refers into existing and
// is valid only as long as that profile is unchanged.
const JumpHost* find_stored_hop(const std::optional<ConnectionProfile>& existing, const std::string& identity) {
  if (!existing) return nullptr;
  for (const auto& hop : existing->jump) {
    if (hop_identity(hop) == identity) return &hop;
  }
  return nullptr;
}

// The three credential flags of a profile or hop; all false when there is nothing to copy from.
template <class Record>
void copy_flags(const Record* from, Record& to) {
  to.has_password = from && from->has_password;
  to.has_passphrase = from && from->has_passphrase;
  to.has_private_key = from && from->has_private_key;
}

// Applies the secret fields to the record's flags and plans their updates, in the order
// password, passphrase, private key.
template <class Record, class Account, class Label>
void plan_updates(const SecretFieldsInput& in, Record& flags, Account account, Label label,
                  std::vector<SecretUpdate>& out) {
  // The members are references, so setting f.flag changes the caller's record even though the
  // table is const, and no secret is copied to build it.
  const struct {
    const std::optional<std::string>& value;
    bool clear;
    bool& flag;
    std::string_view kind;
  } fields[] = {{in.password, in.clear_password, flags.has_password, "password"},
                {in.passphrase, in.clear_passphrase, flags.has_passphrase, "passphrase"},
                {in.private_key, in.clear_private_key, flags.has_private_key, "privateKey"}};
  for (const auto& f : fields) {
    // Clear wins over a value sent along with it. When neither is given, the flag keeps what
    // copy_flags set and no update is planned, so that secret is neither snapshotted nor touched.
    if (f.clear) {
      f.flag = false;
      out.push_back(SecretUpdate{account(f.kind), label(f.kind), std::nullopt, true});
    } else if (f.value) {
      // An empty string counts as removal: the flag becomes false, and update_named_secret later
      // deletes the entry instead of writing it.
      f.flag = !f.value->empty();
      out.push_back(SecretUpdate{account(f.kind), label(f.kind), *f.value, false});
    }
  }
}

// Checks the input against the stored profile, because a key saved earlier can satisfy the key
// requirement without being sent again. The first problem found is returned, and nothing is
// changed here.
Result<void> validate_input(const ConnectionInput& in, const std::optional<ConnectionProfile>& existing) {
  if (blank(in.host) || blank(in.username)) return err("Host and username must not be empty");
  if (in.port == 0) return err("Port must be between 1 and 65535");
  if (in.auth_type != "key" && in.auth_type != "agent" && in.auth_type != "password") {
    return err("Authentication type must be password, key, or agent");
  }
  if (in.host_key_policy != "strict" && in.host_key_policy != "accept" && in.host_key_policy != "tofu") {
    return err("Host key policy must be tofu, strict, or accept");
  }
  // Covers the connection's own key; a key of exactly the limit passes. Hop keys are measured in
  // validate_jump_chain.
  if (in.private_key && in.private_key->size() > kMaxPrivateKeyBytes) {
    return err("Private key content exceeds the 1 MiB limit");
  }
  std::vector<HopCheck> checks;
  for (const auto& hop : in.jump) {
    HopCheck c;
    c.host = hop.host;
    c.username = hop.username;
    c.auth_type = hop.auth_type;
    c.port = hop.port;
    // The chain check gets the length and presence of a key, not its content.
    c.private_key_length = hop.private_key ? hop.private_key->size() : 0;
    c.has_key_material = (hop.private_key && !hop.private_key->empty()) || !blank(hop.private_key_path);
    // A key that this save is about to clear must not count as stored.
    if (!hop.clear_private_key && existing) {
      // Any stored hop of that identity with a key will do.
      const std::string identity = compute_hop_identity(hop.host, hop.username, hop.port);
      c.has_stored_key = std::any_of(existing->jump.begin(), existing->jump.end(), [&](const JumpHost& stored) {
        return stored.has_private_key && hop_identity(stored) == identity;
      });
    }
    checks.push_back(std::move(c));
  }
  OTL_TRY(validate_jump_chain(in.host, in.port, checks));
  if (in.forwards) OTL_TRY(validate_forwards(*in.forwards));
  if (in.auth_type == "key") {
    // Lets an edit omit the key: with a stored key and no key fields in the input, the check
    // passes. With clear_private_key set and neither path nor content given, it fails.
    const bool stored = existing && existing->has_private_key && !in.clear_private_key;
    if (blank(in.private_key_path) && !(in.private_key && !in.private_key->empty()) && !stored) {
      return err("Private key path or key content is required");
    }
  }
  return ok();
}

// The profile the input describes, and the secret changes it plans (the connection's own
// first, then hop by hop).
ConnectionProfile build_profile(const std::string& id, ConnectionInput& in,
                                const std::optional<ConnectionProfile>& existing,
                                std::vector<SecretUpdate>& updates) {
  ConnectionProfile p;
  p.id = id;
  p.name = trimmed(in.name);
  p.host = trimmed(in.host);
  p.username = trimmed(in.username);
  // Uses the trimmed values, so a blank name with user " root ", host "db1" and port 22 becomes
  // "root@db1:22".
  if (p.name.empty()) p.name = p.username + "@" + p.host + ":" + std::to_string(in.port);
  p.port = in.port;
  p.auth_type = in.auth_type;
  p.private_key_path = trimmed(in.private_key_path);
  p.agent = trimmed(in.agent);
  p.host_key_policy = in.host_key_policy;
  p.home_dir = trimmed(in.home_dir);
  // Moves the list out of the input, so validate_input has to run first. An absent list keeps the
  // stored forwards, while a present but empty one clears them.
  if (in.forwards) p.forwards = std::move(*in.forwards);
  else if (existing) p.forwards = existing->forwards;
  // When the input leaves this out, the stored choice is kept, and a new profile starts with true.
  p.restore_forwards = in.restore_forwards.value_or(existing ? existing->restore_forwards : true);
  // Must come before plan_updates, which overrides only the flags of the kinds the input mentions;
  // copying afterwards would undo those changes.
  copy_flags(existing ? &*existing : nullptr, p);

  plan_updates(
      in, p, [&](std::string_view kind) { return connection_secret_account(id, kind); },
      [](std::string_view kind) { return std::string(kind); }, updates);

  p.jump.reserve(in.jump.size());
  for (std::size_t i = 0; i < in.jump.size(); ++i) {
    const JumpHostInput& hin = in.jump[i];
    JumpHost hop;
    hop.host = trimmed(hin.host);
    hop.username = trimmed(hin.username);
    hop.private_key_path = trimmed(hin.private_key_path);
    hop.agent = trimmed(hin.agent);
    hop.port = hin.port;
    hop.auth_type = hin.auth_type;
    // The raw input gives the same identity as the trimmed hop, because compute_hop_identity trims
    // both texts itself.
    const std::string identity = compute_hop_identity(hin.host, hin.username, hin.port);
    // Looked up by identity and not by position, so a hop that moves in the chain keeps its flags.
    // A hop whose host, user or port changed finds no match and starts with all flags false.
    copy_flags(find_stored_hop(existing, identity), hop);
    // Counts from one, as in the validation messages; the second hop's label reads "Jump host 2
    // passphrase".
    const std::string position = std::to_string(i + 1);
    plan_updates(
        hin, hop, [&](std::string_view kind) { return jump_host_secret_account(id, identity, kind); },
        [&](std::string_view kind) { return "Jump host " + position + " " + std::string(kind); }, updates);
    p.jump.push_back(std::move(hop));
  }
  return p;
}

// Re-saves a repaired profile after a failed secret step and words the outcome.
std::string resave_after_failure(ConfigStore& store, const ConnectionProfile& repaired, const std::string& head,
                                 std::string_view kept, std::string_view flags, std::string_view advice) {
  auto r = resave_connection_profile(store, repaired);
  if (r) return head + "; " + std::string(kept);
  return head + ", and re-saving the " + std::string(flags) + " credential flags failed (" + r.error() + "); " +
         std::string(advice);
}

// Used when a new profile is kept although its secrets were not stored, so that no flag promises
// one.
void clear_flags(ConnectionProfile& p) {
  p.has_password = p.has_passphrase = p.has_private_key = false;
  for (auto& hop : p.jump) hop.has_password = hop.has_passphrase = hop.has_private_key = false;
}

}  // namespace

std::string next_connection_id() {
  // fetch_add returns the old value, so the first id ends in "-1".
  const std::uint64_t n = g_connection_counter.fetch_add(1) + 1;
  return "conn-" + std::to_string(now_millis()) + "-" + std::to_string(n);
}

// Replaces the first profile with the same id in place, which keeps the list order, or appends
// when there is none.
std::vector<ConnectionProfile> upsert_connection_profile(std::vector<ConnectionProfile> list,
                                                         ConnectionProfile profile) {
  for (auto& p : list) {
    if (p.id == profile.id) {
      p = std::move(profile);
      return list;
    }
  }
  list.push_back(std::move(profile));
  return list;
}

// Takes only the data lock, so the caller must already hold the mutation lock, as save_connection
// does. It starts from the store's present data and replaces just this one profile.
Result<void> resave_connection_profile(ConfigStore& store, const ConnectionProfile& profile) {
  StoreData copy;
  {
    OTL_ASSIGN(auto data, store.lock_config_data());
    copy = *data;
  }
  copy.connections = upsert_connection_profile(std::move(copy.connections), profile);
  return write_config_file(store, copy);
}

// Runs after the configuration was written but the secret step failed, and returns the error text
// for the caller. An existing profile keeps its new settings with its old flags. A new profile is
// kept if it can authenticate without a stored secret, and otherwise the earlier configuration is
// written back.
std::string roll_back_connection_save(ConfigStore& store, const StoreData& unchanged,
                                      const std::optional<ConnectionProfile>& existing,
                                      const ConnectionProfile& profile, std::string_view primary_text,
                                      const std::optional<std::string>& restore_error) {
  const std::string primary(primary_text);
  const std::string suffix =
      restore_error ? ", and restoring the previous credentials also failed (" + *restore_error + ")" : "";
  const std::string head = "Configuration was saved, but the " + primary + suffix;
  if (existing) {
    ConnectionProfile repaired = profile;
    copy_flags(&*existing, repaired);
    // Hops without a stored counterpart get all flags false, since they had no credentials before
    // this save.
    for (auto& hop : repaired.jump) copy_flags(find_stored_hop(existing, hop_identity(hop)), hop);
    return resave_after_failure(store, repaired, head,
                                "the profile keeps its previous credential flags \u2014 re-enter its credentials if "
                                "they no longer work",
                                "previous",
                                "the profile may report credentials that no longer exist \u2014 repair credentials "
                                "before reconnecting");
  }

  ConnectionProfile repaired = profile;
  // If the restore failed too, some new secrets may still be there, so the planned flags are left
  // as they are.
  if (!restore_error) clear_flags(repaired);
  // True for agent authentication, or for a key read from a path. A password, or a key sent only
  // as content, depends on the secret that could not be stored.
  const bool works_without_secret =
      profile.auth_type == "agent" || (profile.auth_type == "key" && !blank(profile.private_key_path));
  if (works_without_secret) {
    return resave_after_failure(store, repaired, head,
                                "this profile authenticates without the stored secret, so it remains available",
                                "corrected", "verify the connection before using it");
  }
  // Writes the whole earlier data back. This drops no other save of this process, because the
  // mutation lock has been held since the copy was made.
  auto r = write_config_file(store, unchanged);
  if (r) return "Could not store the credentials of the new connection: " + primary + suffix + "; the connection was not saved";
  return "Could not store the credentials of the new connection (" + primary + ")" + suffix +
         ", and removing the partially saved configuration failed (" + r.error() +
         "); delete the connection before relying on it";
}

// Validates, writes the configuration, snapshots the affected secrets, applies the updates and
// finally removes the secrets of dropped hops. Failures up to the configuration write return
// directly; failures in the snapshot or the updates go through roll_back_connection_save.
Result<ConnectionProfile> save_connection(ConfigStore& store, ConnectionInput input) {
  // Held through every secret operation, so two saves of this process never interleave.
  OTL_ASSIGN(auto mutation, store.lock_config_mutation());

  // A blank id gets a generated one. An id that matches no stored profile is kept and creates a
  // profile under it.
  std::string id = trimmed(input.id);
  if (id.empty()) id = next_connection_id();

  // One copy is edited and written, the other is kept for the rollback.
  StoreData working, unchanged;
  {
    OTL_ASSIGN(auto data, store.lock_config_data());
    working = *data;
    unchanged = *data;
  }
  std::optional<ConnectionProfile> existing;
  for (const auto& p : working.connections) {
    if (p.id == id) {
      // A copy and not a pointer, because working.connections is moved and its entry overwritten
      // below.
      existing = p;
      break;
    }
  }

  OTL_TRY(validate_input(input, existing));

  std::vector<SecretUpdate> updates;
  ConnectionProfile profile = build_profile(id, input, existing, updates);

  // The profile is passed by copy, since the rollback, the hop cleanup and the return value still
  // need it.
  working.connections = upsert_connection_profile(std::move(working.connections), profile);
  OTL_TRY(write_config_file(store, working));

  auto snapshot = snapshot_connection_secrets(store, updates);
  if (!snapshot) {
    // No secret has been changed yet, so there is nothing to restore and no restore error to
    // report.
    return err(roll_back_connection_save(
        store, unchanged, existing, profile,
        "credential snapshot failed (" + snapshot.error() + "); no credential was changed", std::nullopt));
  }
  if (auto applied = apply_connection_secret_updates(store, updates); !applied) {
    // Updates stop at the first failure with earlier ones already applied, so the whole snapshot
    // is written back.
    auto restored = apply_secret_updates(store, *snapshot);
    std::optional<std::string> restore_error;
    if (!restored) restore_error = restored.error();
    return err(roll_back_connection_save(store, unchanged, existing, profile,
                                         "credential update failed (" + applied.error() + ")", restore_error));
  }
  // Has to wait until the updates have succeeded: secrets of dropped hops are not in the snapshot
  // and could not be brought back.
  if (existing) delete_removed_hop_secrets(store, *existing, profile);
  return profile;
}

}  // namespace otl::store
