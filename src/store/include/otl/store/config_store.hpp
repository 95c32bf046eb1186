#pragma once
// config.json: the saved connections and the eleven settings, kept in memory and re-read
// whenever the file's content changes (another process, the daemon, shares the file).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/crypto.hpp"
#include "otl/core/json.hpp"
#include "otl/core/lock.hpp"
#include "otl/core/result.hpp"

namespace otl::store {

struct ForwardDefinition {
  std::string id;
  std::string type;  // "local", "remote" or "dynamic"
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string dest_host;
  std::uint16_t dest_port = 0;
  std::string group;
};

struct JumpHost {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth_type;
  std::string private_key_path;
  std::string agent;
  bool has_password = false;
  bool has_passphrase = false;
  bool has_private_key = false;
};

std::string default_host_key_policy();  // "tofu"
std::string default_auth_type();        // "password"

struct ConnectionProfile {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth_type;
  std::string private_key_path;
  std::string agent;
  std::string host_key_policy = default_host_key_policy();
  std::string home_dir;
  std::vector<JumpHost> jump;
  bool restore_forwards = true;
  std::vector<ForwardDefinition> forwards;
  bool has_password = false;
  bool has_passphrase = false;
  bool has_private_key = false;
};

struct StoreData {
  std::vector<ConnectionProfile> connections;
  json::Json settings = json::Json::object();
};

// Strict readers (object or array form); used by parse_store_data and by argument decoding.
void read_value(const json::Node& node, ForwardDefinition& out);
// The nine stored fields of a hop, for records that extend it.
void read_jump_host_fields(json::RecordReader& r, JumpHost& out);
void read_value(const json::Node& node, JumpHost& out);
void read_value(const json::Node& node, ConnectionProfile& out);
void read_value(const json::Node& node, StoreData& out);

Result<StoreData> parse_store_data(std::string_view bytes);

// Record forms in declared order.
json::OrderedJson to_ordered_json(const ForwardDefinition& f);
json::OrderedJson to_ordered_json(const JumpHost& j);
json::OrderedJson to_ordered_json(const ConnectionProfile& p);
json::OrderedJson to_ordered_json(const StoreData& d);

// Compact forms answered to the page: the file's fields and order, no white space.
std::string serialize_connection_profile(const ConnectionProfile& p);
std::string serialize_connection_list(const std::vector<ConnectionProfile>& list);
std::string serialize_forward_list(const std::vector<ForwardDefinition>& list);

// Plain value types: a copy is a deep copy. Named for the callers that take one.
inline ConnectionProfile clone_connection_profile(const ConnectionProfile& p) { return p; }
inline JumpHost clone_jump_host(const JumpHost& j) { return j; }
inline ForwardDefinition clone_forward_definition(const ForwardDefinition& f) { return f; }

struct ConfigFingerprint {
  Sha256Digest digest{};
  std::uint64_t length = 0;
  bool operator==(const ConfigFingerprint&) const = default;
};
ConfigFingerprint fingerprint_bytes(std::string_view bytes);
// Absent (no file), a fingerprint, or "Could not read configuration {}: {}".
Result<std::optional<ConfigFingerprint>> fingerprint_config_file(const std::filesystem::path& path);
std::string format_config_parse_error(const std::filesystem::path& path, std::string_view reader_error);

class ConfigStore {
 public:
  ConfigStore(std::filesystem::path path, std::filesystem::path secrets_dir, StoreData document,
              std::optional<ConfigFingerprint> fingerprint);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& secrets_dir() const { return secrets_dir_; }

  using DataGuard = PoisonMutex<StoreData>::Guard;
  using MutationGuard = PoisonMutex<NoData>::Guard;
  using FingerprintGuard = PoisonMutex<std::optional<ConfigFingerprint>>::Guard;
  Result<DataGuard> lock_config_data() { return data_.lock(); }
  Result<MutationGuard> lock_config_mutation() { return mutation_.lock(); }
  Result<FingerprintGuard> lock_config_fingerprint() { return fingerprint_.lock(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path secrets_dir_;
  PoisonMutex<StoreData> data_;
  PoisonMutex<NoData> mutation_;
  PoisonMutex<std::optional<ConfigFingerprint>> fingerprint_;
};

std::shared_ptr<ConfigStore> make_config_store(std::filesystem::path path, std::filesystem::path secrets_dir,
                                               StoreData document, std::optional<ConfigFingerprint> fingerprint);

// The AppState slot of the store ("Store lock poisoned").
class ConfigStoreSlot : public PoisonMutex<std::shared_ptr<ConfigStore>> {
 public:
  ConfigStoreSlot() : PoisonMutex("Store lock poisoned") {}
};

// Writes the document atomically; the caller holds the store's mutation lock.
Result<void> write_config_file(ConfigStore& store, const StoreData& document);

// Brings the document up to date with the file, then answers the store.
Result<std::shared_ptr<ConfigStore>> acquire_config_store(ConfigStoreSlot& slot);

inline constexpr std::array<std::string_view, 11> kSettingKeys = {
    "theme",   "language", "layout",       "recentFiles", "activeSessions", "restoreForwards",
    "autoStart", "agentAutoStart", "miniPinned", "followTerminal", "mdModeByPath"};

Result<void> check_setting_key(std::string_view key);
Result<json::Json> read_setting(ConfigStore& store, std::string_view key, const json::Json& fallback);
Result<json::Json> get_setting(ConfigStoreSlot& slot, std::string_view key, const json::Json& fallback);
Result<json::Json> write_setting(ConfigStore& store, std::string_view key, json::Json value);
std::vector<std::string> read_active_sessions(ConfigStore& store);
Result<void> remember_active_session(ConfigStoreSlot& slot, std::string_view id, bool add);

Result<ConnectionProfile> find_connection_profile(ConfigStore& store, std::string_view id);
Result<std::vector<ConnectionProfile>> list_connection_profiles(ConfigStore& store);

// Bodies of the two read-only commands; failures are uncoded texts for classify_session_error.
Result<json::Json> settings_get_command(ConfigStoreSlot& slot, std::string_view key, const json::Json& fallback);
// Answers the compact JSON text of the list.
Result<std::string> connections_list_command(ConfigStoreSlot& slot);

}  // namespace otl::store
