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
#include "otl/core/json_record.hpp"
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

// The records' fields in declared order: their strict readers (object or array form) and
// ordered writers come from these lists.
constexpr auto record_fields(json::Tag<ForwardDefinition>) {
  using F = ForwardDefinition;
  return json::record("ForwardDefinition", json::required_field("id", &F::id), json::required_field("type", &F::type),
                      json::required_field("bindHost", &F::bind_host), json::required_field("bindPort", &F::bind_port),
                      json::optional_field("destHost", &F::dest_host), json::optional_field("destPort", &F::dest_port),
                      json::optional_field("group", &F::group));
}

constexpr auto record_fields(json::Tag<JumpHost>) {
  using J = JumpHost;
  return json::record("JumpHost", json::required_field("host", &J::host), json::required_field("port", &J::port),
                      json::required_field("username", &J::username), json::required_field("authType", &J::auth_type),
                      json::optional_field("privateKeyPath", &J::private_key_path),
                      json::optional_field("agent", &J::agent), json::optional_field("hasPassword", &J::has_password),
                      json::optional_field("hasPassphrase", &J::has_passphrase),
                      json::optional_field("hasPrivateKey", &J::has_private_key));
}

constexpr auto record_fields(json::Tag<ConnectionProfile>) {
  using P = ConnectionProfile;
  return json::record(
      "ConnectionProfile", json::required_field("id", &P::id), json::required_field("name", &P::name),
      json::required_field("host", &P::host), json::required_field("port", &P::port),
      json::required_field("username", &P::username), json::required_field("authType", &P::auth_type),
      json::optional_field("privateKeyPath", &P::private_key_path), json::optional_field("agent", &P::agent),
      json::optional_field("hostKeyPolicy", &P::host_key_policy), json::optional_field("homeDir", &P::home_dir),
      json::optional_field("jump", &P::jump), json::optional_field("restoreForwards", &P::restore_forwards),
      json::optional_field("forwards", &P::forwards), json::optional_field("hasPassword", &P::has_password),
      json::optional_field("hasPassphrase", &P::has_passphrase),
      json::optional_field("hasPrivateKey", &P::has_private_key));
}

using json::read_value;
using json::to_ordered_json;

// The document: the settings member is a map of any JSON values, so it is written by hand.
void read_value(const json::Node& node, StoreData& out);
json::OrderedJson to_ordered_json(const StoreData& d);

Result<StoreData> parse_store_data(std::string_view bytes);

// Compact forms answered to the page: the file's fields and order, no white space.
std::string serialize_connection_profile(const ConnectionProfile& p);
std::string serialize_connection_list(const std::vector<ConnectionProfile>& list);
std::string serialize_forward_list(const std::vector<ForwardDefinition>& list);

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
