// Imports chosen aliases as saved connections through the ordinary save.
#include <algorithm>

#include "otl/core/text.hpp"
#include "otl/sshconfig/ssh_config.hpp"
#include "otl/store/connection_save.hpp"

namespace otl::sshconfig {

// Matches each requested name to a listed alias without regard to ASCII case and turns the
// resolved host into a save request. Results follow the order of the names; a name with no alias
// is skipped silently, and a name given twice yields two inputs.
std::vector<store::ConnectionInput> build_import_input(const std::vector<std::string>& names,
                                                       const std::vector<std::string>& aliases,
                                                       const SshConfigFile& file) {
  std::vector<store::ConnectionInput> inputs;
  for (const auto& name : names) {
    const std::string wanted = ascii_lower(name);
    auto alias = std::find_if(aliases.begin(), aliases.end(), [&](const auto& a) { return ascii_lower(a) == wanted; });
    if (alias == aliases.end()) continue;
    // Resolved as the file spells the alias, so the import gets what the preview showed.
    std::set<std::string> path;
    ResolvedSshHost r = resolve_ssh_config_host(file, *alias, path);
    store::ConnectionInput in;
    // The connection keeps the caller's spelling as its name, while the host, user and port above
    // come from the alias as the file spells it.
    in.name = name;
    in.host = std::move(r.host);
    in.port = r.port;
    in.username = std::move(r.user);
    if (!r.identity_file.empty()) {
      in.auth_type = "key";
      in.private_key_path = std::move(r.identity_file);
    } else {
      in.auth_type = "agent";
    }
    in.host_key_policy = store::default_host_key_policy();
    in.jump = std::move(r.jumps);
    in.restore_forwards = true;
    in.forwards = std::move(r.forwards);
    inputs.push_back(std::move(in));
  }
  return inputs;
}

// Saves run one by one in input order. The first failing save ends the command with its error, and
// the profiles saved before it stay saved.
Result<std::string> ssh_config_import_command(store::ConfigStoreSlot& slot, const std::vector<std::string>& names) {
  const SshConfigFile file = read_ssh_config();
  // Every input is built before anything is saved.
  std::vector<store::ConnectionInput> inputs = build_import_input(names, list_ssh_config_hosts(file.blocks), file);
  std::string out = "[";
  for (auto& in : inputs) {
    // Acquired again on each pass, so a change another process made to the configuration file is
    // loaded before the next save.
    OTL_ASSIGN(auto store, store::acquire_config_store(slot));
    OTL_ASSIGN(auto profile, store::save_connection(*store, std::move(in)));
    // The text starts as "[", so a length above 1 means an element is already there and needs a
    // comma after it.
    if (out.size() > 1) out += ",";
    out += store::serialize_connection_profile(profile);
  }
  return out + "]";
}

}  // namespace otl::sshconfig
