#include "otl/core/fs.hpp"
#include "otl/store/config_store.hpp"

namespace otl::store {

std::string default_host_key_policy() { return "tofu"; }
std::string default_auth_type() { return "password"; }

void read_value(const json::Node& node, ForwardDefinition& out) {
  json::RecordReader r(node, "ForwardDefinition", 7);
  r.required("id", out.id);
  r.required("type", out.type);
  r.required("bindHost", out.bind_host);
  r.required("bindPort", out.bind_port);
  r.optional("destHost", out.dest_host);
  r.optional("destPort", out.dest_port);
  r.optional("group", out.group);
  r.done();
}

void read_jump_host_fields(json::RecordReader& r, JumpHost& out) {
  r.required("host", out.host);
  r.required("port", out.port);
  r.required("username", out.username);
  r.required("authType", out.auth_type);
  r.optional("privateKeyPath", out.private_key_path);
  r.optional("agent", out.agent);
  r.optional("hasPassword", out.has_password);
  r.optional("hasPassphrase", out.has_passphrase);
  r.optional("hasPrivateKey", out.has_private_key);
}

void read_value(const json::Node& node, JumpHost& out) {
  json::RecordReader r(node, "JumpHost", 9);
  read_jump_host_fields(r, out);
  r.done();
}

void read_value(const json::Node& node, ConnectionProfile& out) {
  json::RecordReader r(node, "ConnectionProfile", 16);
  r.required("id", out.id);
  r.required("name", out.name);
  r.required("host", out.host);
  r.required("port", out.port);
  r.required("username", out.username);
  r.required("authType", out.auth_type);
  r.optional("privateKeyPath", out.private_key_path);
  r.optional("agent", out.agent);
  r.optional("hostKeyPolicy", out.host_key_policy);
  r.optional("homeDir", out.home_dir);
  r.optional("jump", out.jump);
  r.optional("restoreForwards", out.restore_forwards);
  r.optional("forwards", out.forwards);
  r.optional("hasPassword", out.has_password);
  r.optional("hasPassphrase", out.has_passphrase);
  r.optional("hasPrivateKey", out.has_private_key);
  r.done();
}

namespace {
// The settings map: any JSON value under any key; a key given twice keeps its last value.
struct SettingsMap {
  json::Json value = json::Json::object();
};
void read_value(const json::Node& node, SettingsMap& out) {
  if (node.kind != json::Node::Kind::object) json::fail_type(node, "a map");
  out.value = json::to_json(node);
}
}  // namespace

void read_value(const json::Node& node, StoreData& out) {
  json::RecordReader r(node, "StoreData", 2);
  r.required("connections", out.connections);
  SettingsMap settings;
  r.required("settings", settings);
  out.settings = std::move(settings.value);
  r.done();
}

Result<StoreData> parse_store_data(std::string_view bytes) { return json::read_document<StoreData>(bytes); }

json::OrderedJson to_ordered_json(const ForwardDefinition& f) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = f.id;
  o["type"] = f.type;
  o["bindHost"] = f.bind_host;
  o["bindPort"] = f.bind_port;
  o["destHost"] = f.dest_host;
  o["destPort"] = f.dest_port;
  o["group"] = f.group;
  return o;
}

json::OrderedJson to_ordered_json(const JumpHost& j) {
  json::OrderedJson o = json::OrderedJson::object();
  o["host"] = j.host;
  o["port"] = j.port;
  o["username"] = j.username;
  o["authType"] = j.auth_type;
  o["privateKeyPath"] = j.private_key_path;
  o["agent"] = j.agent;
  o["hasPassword"] = j.has_password;
  o["hasPassphrase"] = j.has_passphrase;
  o["hasPrivateKey"] = j.has_private_key;
  return o;
}

json::OrderedJson to_ordered_json(const ConnectionProfile& p) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["host"] = p.host;
  o["port"] = p.port;
  o["username"] = p.username;
  o["authType"] = p.auth_type;
  o["privateKeyPath"] = p.private_key_path;
  o["agent"] = p.agent;
  o["hostKeyPolicy"] = p.host_key_policy;
  o["homeDir"] = p.home_dir;
  json::OrderedJson jump = json::OrderedJson::array();
  for (const auto& j : p.jump) jump.push_back(to_ordered_json(j));
  o["jump"] = std::move(jump);
  o["restoreForwards"] = p.restore_forwards;
  json::OrderedJson forwards = json::OrderedJson::array();
  for (const auto& f : p.forwards) forwards.push_back(to_ordered_json(f));
  o["forwards"] = std::move(forwards);
  o["hasPassword"] = p.has_password;
  o["hasPassphrase"] = p.has_passphrase;
  o["hasPrivateKey"] = p.has_private_key;
  return o;
}

json::OrderedJson to_ordered_json(const StoreData& d) {
  json::OrderedJson o = json::OrderedJson::object();
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& p : d.connections) list.push_back(to_ordered_json(p));
  o["connections"] = std::move(list);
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

std::string serialize_connection_profile(const ConnectionProfile& p) {
  return to_ordered_json(p).dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}
std::string serialize_connection_list(const std::vector<ConnectionProfile>& list) { return compact_list(list); }
std::string serialize_forward_list(const std::vector<ForwardDefinition>& list) { return compact_list(list); }

ConfigFingerprint fingerprint_bytes(std::string_view bytes) {
  return ConfigFingerprint{sha256(bytes), static_cast<std::uint64_t>(bytes.size())};
}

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
