/*
 * Keeps the configuration in memory in step with its file. acquire_config_store compares the
 * file's fingerprint with the cached one and reloads on a difference; readers then copy what they
 * need under the data lock. A settings change holds the mutation lock, edits a copy of the
 * document and hands it to write_config_file, which replaces the file first and the memory after
 * it. The mutation lock is taken before the data and fingerprint locks, and those two are held one
 * at a time.
 */
#include "otl/store/config_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "otl/core/fs.hpp"

namespace otl::store {

// The fingerprint must belong to the bytes the document was read from, or be empty when there was
// no file; otherwise the first acquire sees a difference and loads again.
ConfigStore::ConfigStore(std::filesystem::path path, std::filesystem::path secrets_dir, StoreData document,
                         std::optional<ConfigFingerprint> fingerprint)
    : path_(std::move(path)),
      secrets_dir_(std::move(secrets_dir)),
      data_("Configuration lock poisoned", std::move(document)),
      mutation_("Configuration mutation lock poisoned"),
      fingerprint_("Configuration signature lock poisoned", fingerprint) {}

std::shared_ptr<ConfigStore> make_config_store(std::filesystem::path path, std::filesystem::path secrets_dir,
                                               StoreData document, std::optional<ConfigFingerprint> fingerprint) {
  return std::make_shared<ConfigStore>(std::move(path), std::move(secrets_dir), std::move(document), fingerprint);
}

// Commits the file before touching memory, so a failed write leaves the document and the
// fingerprint as they were. It does not take the mutation lock itself; write_setting_held calls it
// with that lock held.
Result<void> write_config_file(ConfigStore& store, const StoreData& document) {
  auto text = json::pretty(to_ordered_json(document));
  if (!text) return err("Could not serialize configuration: " + text.error());

  AtomicWriteOptions options;
  options.mode = 0600;
  // The temporary file sits beside the target, as config.json.tmp for config.json, so the rename
  // stays within one directory.
  options.temp_path = store.path();
  options.temp_path.replace_extension("json.tmp");
  if (auto failure = write_file_atomic(store.path(), *text, options)) {
    switch (failure->step) {
      case AtomicStep::restrict: return err("Could not restrict configuration: " + failure->system);
      case AtomicStep::rename: return err("Could not commit configuration: " + failure->system);
      case AtomicStep::dir_sync: break;  // the new content is already in place
      default: return err("Could not write configuration: " + failure->system);
    }
  }
  // The temporary file already had mode 0600 and the rename kept it; a failing chmod here
  // must not report a committed write as failed.
  ::chmod(store.path().c_str(), 0600);

  {
    OTL_ASSIGN(auto data, store.lock_config_data());
    *data = document;
  }
  // Fingerprint the bytes written, not the file: another process may already have renamed its
  // own version over ours, and that change must still be seen at the next acquire.
  OTL_ASSIGN(auto fingerprint, store.lock_config_fingerprint());
  *fingerprint = fingerprint_bytes(*text);
  return ok();
}

// Returns the store after bringing it up to date with the file. It takes the mutation lock itself,
// so it must not be called with that lock held, and it releases it on return.
Result<std::shared_ptr<ConfigStore>> acquire_config_store(ConfigStoreSlot& slot) {
  std::shared_ptr<ConfigStore> store;
  {
    OTL_ASSIGN(auto guard, slot.lock());
    if (!*guard) return err("Configuration store is not initialized");
    // Copying the shared pointer lets the slot lock go before any file is read, and keeps the
    // store alive for the caller.
    store = *guard;
  }
  OTL_ASSIGN(auto mutation, store->lock_config_mutation());
  OTL_ASSIGN(auto current, fingerprint_config_file(store->path()));
  bool changed;
  {
    OTL_ASSIGN(auto cached, store->lock_config_fingerprint());
    // Both sides are optional: no file then and no file now counts as unchanged, while a file that
    // appeared or vanished counts as a change.
    changed = *cached != current;
  }
  if (!changed) return store;

  // These defaults are what gets installed when the file is gone: an empty document and no
  // fingerprint.
  StoreData next;
  std::optional<ConfigFingerprint> next_fingerprint;
  if (current) {
    ReadFileError error;
    auto bytes = read_file(store->path(), &error);
    if (bytes) {
      auto parsed = parse_store_data(*bytes);
      // Returns before memory is touched. The old document stays and the cached fingerprint still
      // differs, so the next acquire tries the file again.
      if (!parsed) return err(format_config_parse_error(store->path(), parsed.error()));
      next = std::move(parsed).value();
      // This fingerprint was taken before the read. If the file was replaced in between, it will
      // not match at the next acquire, which then loads once more.
      next_fingerprint = current;
    } else if (!error.not_found) {
      return err("Could not read configuration: " + error.system);
    }
  }
  {
    OTL_ASSIGN(auto data, store->lock_config_data());
    *data = std::move(next);
  }
  {
    OTL_ASSIGN(auto cached, store->lock_config_fingerprint());
    *cached = next_fingerprint;
  }
  return store;
}

Result<void> check_setting_key(std::string_view key) {
  if (std::find(kSettingKeys.begin(), kSettingKeys.end(), key) == kSettingKeys.end()) {
    return err("Setting is not allowed: " + std::string(key));
  }
  return ok();
}

// Refuses keys outside kSettingKeys before looking at the data. The fallback is used only when the
// key is absent, so a stored null comes back as null.
Result<json::Json> read_setting(ConfigStore& store, std::string_view key, const json::Json& fallback) {
  OTL_TRY(check_setting_key(key));
  OTL_ASSIGN(auto data, store.lock_config_data());
  auto it = data->settings.find(std::string(key));
  if (it == data->settings.end()) return fallback;
  return *it;
}

Result<json::Json> get_setting(ConfigStoreSlot& slot, std::string_view key, const json::Json& fallback) {
  OTL_ASSIGN(auto store, acquire_config_store(slot));
  return read_setting(*store, key, fallback);
}

namespace {

// The write step of write_setting; the caller holds the mutation lock.
Result<void> write_setting_held(ConfigStore& store, std::string_view key, const json::Json& value) {
  // The change is made on a copy, so readers never see a value that has not reached the file. The
  // data lock is dropped before the write because write_config_file takes it again.
  StoreData copy;
  {
    OTL_ASSIGN(auto data, store.lock_config_data());
    copy = *data;
  }
  copy.settings[std::string(key)] = value;
  return write_config_file(store, copy);
}

}  // namespace

// Starts from the document in memory; picking up changes from other processes is the work of
// acquire_config_store. Holding the mutation lock from the copy to the write keeps two writers
// from overwriting each other's keys.
Result<json::Json> write_setting(ConfigStore& store, std::string_view key, json::Json value) {
  OTL_TRY(check_setting_key(key));
  OTL_ASSIGN(auto mutation, store.lock_config_mutation());
  OTL_TRY(write_setting_held(store, key, value));
  return value;
}

// Gives an empty list when the lock fails, the key is absent or the value is not an array.
std::vector<std::string> read_active_sessions(ConfigStore& store) {
  std::vector<std::string> ids;
  auto data = store.lock_config_data();
  if (!data) return ids;
  auto it = (*data)->settings.find("activeSessions");
  if (it == (*data)->settings.end() || !it->is_array()) return ids;
  // A damaged element is skipped, not the whole list: the next remember would otherwise
  // write a list without the user's remembered sessions.
  for (const auto& element : *it) {
    if (element.is_string()) ids.push_back(element.get<std::string>());
  }
  return ids;
}

// Best effort at the start: a store that cannot be acquired, or an id with no saved connection,
// counts as success and writes nothing. Later lock and write failures are returned.
Result<void> remember_active_session(ConfigStoreSlot& slot, std::string_view id, bool add) {
  auto store = acquire_config_store(slot);
  if (!store) return ok();
  // The read, the change and the write under one mutation lock: two sessions remembered or
  // forgotten at once (a connect while another session is reaped) both land.
  OTL_ASSIGN(auto mutation, (*store)->lock_config_mutation());
  if (!find_connection_profile(**store, id)) return ok();
  auto ids = read_active_sessions(**store);
  if (add) {
    // An id already in the list keeps its place; forgetting removes every occurrence.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
  } else {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  // Uses the held variant because write_setting would try to take the mutation lock a second time.
  OTL_TRY(write_setting_held(**store, "activeSessions", json::Json(ids)));
  return ok();
}

// Looks only at the document in memory and returns a copy, so the result stays valid after the
// lock is released. It takes the data lock, so the caller must not hold it.
Result<ConnectionProfile> find_connection_profile(ConfigStore& store, std::string_view id) {
  OTL_ASSIGN(auto data, store.lock_config_data());
  for (const auto& profile : data->connections) {
    if (profile.id == id) return profile;
  }
  return err("Connection not found: " + std::string(id));
}

Result<std::vector<ConnectionProfile>> list_connection_profiles(ConfigStore& store) {
  OTL_ASSIGN(auto data, store.lock_config_data());
  return data->connections;
}

Result<json::Json> settings_get_command(ConfigStoreSlot& slot, std::string_view key, const json::Json& fallback) {
  return get_setting(slot, key, fallback);
}

// Acquires first, so the list includes changes other processes made to the file.
Result<std::string> connections_list_command(ConfigStoreSlot& slot) {
  OTL_ASSIGN(auto store, acquire_config_store(slot));
  OTL_ASSIGN(auto list, list_connection_profiles(*store));
  return serialize_connection_list(list);
}

}  // namespace otl::store
