/*
 * Builds the JSON preview of the SSH configuration by resolving every listed alias the way the
 * import does, without saving anything. A missing file still gives a full object, with "exists"
 * false and no hosts.
 */
#include "otl/sshconfig/ssh_config.hpp"

namespace otl::sshconfig {

json::OrderedJson ssh_config_preview() {
  const SshConfigFile file = read_ssh_config();
  json::OrderedJson hosts = json::OrderedJson::array();
  for (const auto& alias : list_ssh_config_hosts(file.blocks)) {
    // Holds the aliases now being resolved, for cycle detection, so each top-level alias starts
    // with an empty set.
    std::set<std::string> path;
    const ResolvedSshHost r = resolve_ssh_config_host(file, alias, path);
    const bool has_key = !r.identity_file.empty();
    json::OrderedJson h = json::OrderedJson::object();
    h["name"] = alias;
    h["host"] = r.host;
    h["port"] = r.port;
    h["username"] = r.user;
    h["authType"] = has_key ? "key" : "agent";
    h["hasKey"] = has_key;
    h["forwards"] = r.forwards.size();
    hosts.push_back(std::move(h));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["path"] = file.path.string();
  out["exists"] = file.exists;
  out["warnings"] = file.warnings;
  out["hosts"] = std::move(hosts);
  return out;
}

}  // namespace otl::sshconfig
