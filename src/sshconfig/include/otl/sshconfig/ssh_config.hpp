#pragma once
// The user's SSH client configuration, read (never written) for preview and import: the part
// of the language that describes hosts, with Host blocks, quoting, escapes, comments and
// % tokens. Include lines are not followed and Match blocks are skipped, each with a warning.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/json.hpp"
#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"
#include "otl/store/connection_input.hpp"

namespace otl::sshconfig {

struct SshConfigBlock {
  std::vector<std::string> patterns;                          // from one Host line
  std::map<std::string, std::vector<std::string>> options;    // lower-cased keyword -> arguments in file order
};

struct SshConfigFile {
  std::vector<SshConfigBlock> blocks;  // in file order
  std::vector<std::string> warnings;   // each at most once, in the order first met
  std::filesystem::path path;
  bool exists = false;
};

struct ResolvedSshHost {
  std::string name;  // the alias as requested
  std::string host;
  std::string user;
  std::string identity_file;  // empty when none
  std::vector<store::JumpHostInput> jumps;  // outermost hop first
  std::vector<store::ForwardDefinition> forwards;
  std::uint16_t port = 22;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// USERPROFILE, else HOME, else ".".
std::filesystem::path resolve_home_dir();
// USERNAME, else USER, else "root"; a variable set to the empty text gives the empty name.
std::string default_ssh_user();

// The home directory's .ssh/config. A missing file gives no blocks and exists false; an
// unreadable or non-UTF-8 file reads as empty text.
SshConfigFile read_ssh_config();
// The line rules of the reader over text already read (blocks and warnings only).
SshConfigFile parse_ssh_config_text(std::string_view text);

// The importable aliases: literal patterns (no "!", "*" or "?"), first spelling of each.
std::vector<std::string> list_ssh_config_hosts(const std::vector<SshConfigBlock>& blocks);

// `path` holds the lower-cased aliases being resolved further up, to stop ProxyJump cycles.
ResolvedSshHost resolve_ssh_config_host(const SshConfigFile& file, std::string_view alias, std::set<std::string>& path);

std::vector<std::string> split_config_words(std::string_view text);
bool match_host_pattern(std::string_view pattern, std::string_view alias);
std::string expand_ssh_config_tokens(std::string_view text, std::string_view alias, std::string_view user,
                                     std::uint16_t port);
std::optional<HostPort> parse_jump_spec(std::string_view text);
std::optional<HostPort> parse_forward_spec(std::string_view text);

}  // namespace otl::sshconfig

namespace otl::sshconfig {

// ssh_config_preview: {path, exists, warnings, hosts}; never fails (a missing or unreadable
// file gives an empty preview).
json::OrderedJson ssh_config_preview();

// One ConnectionInput for each requested name that is an alias (ASCII letters compared
// without case); other names are skipped.
std::vector<store::ConnectionInput> build_import_input(const std::vector<std::string>& names,
                                                       const std::vector<std::string>& aliases,
                                                       const SshConfigFile& file);
// ssh_config_import: saves each input in turn and answers the compact JSON array of the saved
// profiles; the first failure ends the import (earlier saves stay) and is answered as is.
Result<std::string> ssh_config_import_command(store::ConfigStoreSlot& slot, const std::vector<std::string>& names);

}  // namespace otl::sshconfig
