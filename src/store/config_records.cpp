/*
 * Converts the store document between JSON bytes and StoreData, and turns profiles and forwards
 * into compact JSON text. Parsing reaches read_value for StoreData, which fills the connections
 * and the free-form settings; to_ordered_json is the way back. The fingerprint functions reduce
 * file content to a hash and a length, and both use the same calculation, so bytes just written
 * and the same bytes read later compare equal.
 */
#include "otl/core/fs.hpp"
#include "otl/store/config_store.hpp"

namespace otl::store {

std::string default_host_key_policy() { return "tofu"; }
std::string default_auth_type() { return "password"; }

namespace {
// The settings map: any JSON value under any key; a key given twice keeps its last value.
struct SettingsMap {
  json::Json value = json::Json::object();
};
// Values inside the map are not checked, but the top level must be an object; a list or a string
// there is a type error.
void read_value(const json::Node& node, SettingsMap& out) {
  if (node.kind != json::Node::Kind::object) json::fail_type(node, "a map");
  out.value = json::to_json(node);
}
}  // namespace

void read_value(const json::Node& node, StoreData& out) {
  json::RecordReader r(node, "StoreData", 2);
  r.required("connections", out.connections);
  // The wrapper type makes the reader pick the read_value overload for SettingsMap; the plain JSON
  // value is then moved out of it.
  SettingsMap settings;
  r.required("settings", settings);
  out.settings = std::move(settings.value);
  r.done();
}

Result<StoreData> parse_store_data(std::string_view bytes) { return json::read_document<StoreData>(bytes); }

json::OrderedJson to_ordered_json(const StoreData& d) {
  json::OrderedJson o = json::OrderedJson::object();
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& p : d.connections) list.push_back(to_ordered_json(p));
  o["connections"] = std::move(list);
  // Settings are held in a different JSON type from the ordered output, so they cross over as
  // text. The replace handler turns invalid UTF-8 into the replacement character, where the
  // default handler would throw.
  o["settings"] = json::OrderedJson::parse(d.settings.dump(-1, ' ', false, json::Json::error_handler_t::replace));
  return o;
}

namespace {
template <class T>
std::string compact_list(const std::vector<T>& list) {
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& item : list) a.push_back(to_ordered_json(item));
  return a.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}
}  // namespace

// An indent of -1 keeps the output on one line. Invalid UTF-8 is replaced instead of raising an
// exception.
std::string serialize_connection_profile(const ConnectionProfile& p) {
  return to_ordered_json(p).dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}
std::string serialize_connection_list(const std::vector<ConnectionProfile>& list) { return compact_list(list); }
std::string serialize_forward_list(const std::vector<ForwardDefinition>& list) { return compact_list(list); }

ConfigFingerprint fingerprint_bytes(std::string_view bytes) {
  return ConfigFingerprint{sha256(bytes), static_cast<std::uint64_t>(bytes.size())};
}

// Keeps three outcomes apart: a fingerprint for a readable file, an empty optional for a missing
// one, and an error for other read failures. A caller can therefore treat "no file" as a normal
// state.
Result<std::optional<ConfigFingerprint>> fingerprint_config_file(const std::filesystem::path& path) {
  ReadFileError error;
  auto bytes = read_file(path, &error);
  if (!bytes) {
    if (error.not_found) return std::optional<ConfigFingerprint>();
    return err("Could not read configuration " + path.string() + ": " + error.system);
  }
  return std::optional<ConfigFingerprint>(fingerprint_bytes(*bytes));
}

std::string format_config_parse_error(const std::filesystem::path& path, std::string_view reader_error) {
  return "Could not parse configuration " + path.string() + ": " + std::string(reader_error);
}

}  // namespace otl::store
