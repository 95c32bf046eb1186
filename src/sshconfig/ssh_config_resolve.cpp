// Resolves one alias against the blocks: what a saved connection (and each of its jump
// hosts) would get from the file.
#include <atomic>
#include <set>

#include "otl/core/clock.hpp"
#include "otl/core/text.hpp"
#include "otl/sshconfig/ssh_config.hpp"
#include "ssh_config_internal.hpp"

namespace otl::sshconfig {
namespace {

// The checks use "greater than", so a hop can still be added at 16 entries and a list stops
// growing at 17.
constexpr std::size_t kJumpExpansionLimit = 16;

// Shared by the whole process and atomic, so forwards created within the same millisecond still
// get different ids.
std::atomic<std::uint64_t> g_forward_counter{0};

// A matching negated pattern rejects the block at once, wherever it stands in the list. "Host *
// !db" applies to web but not to db, and "Host !db" alone applies to nothing, because a negation
// never sets matched.
bool block_applies(const SshConfigBlock& block, std::string_view alias) {
  bool matched = false;
  for (const auto& pattern : block.patterns) {
    if (!pattern.empty() && pattern.front() == '!') {
      if (match_host_pattern(std::string_view(pattern).substr(1), alias)) return false;
    } else if (match_host_pattern(pattern, alias)) {
      matched = true;
    }
  }
  return matched;
}

// The options of every applying block, in block order.
struct Collected {
  std::optional<std::string> user, port, hostname, proxyjump;
  std::vector<std::string> identity_files, local_forwards, remote_forwards, dynamic_forwards;
};

// Single-valued keywords take the first value found in block order, while list keywords gather the
// values of every applying block. With "Host web" setting User a and a later "Host *" setting User
// b, web gets a; IdentityFile lines from both blocks would be kept, the web ones first.
Collected collect(const SshConfigFile& file, std::string_view alias) {
  Collected c;
  auto first = [](std::optional<std::string>& slot, const SshConfigBlock& b, const char* key) {
    // An earlier applying block has already decided this value, so later blocks cannot replace it.
    if (slot) return;
    auto it = b.options.find(key);
    if (it != b.options.end() && !it->second.empty()) slot = it->second.front();
  };
  auto all = [](std::vector<std::string>& list, const SshConfigBlock& b, const char* key) {
    auto it = b.options.find(key);
    if (it != b.options.end()) list.insert(list.end(), it->second.begin(), it->second.end());
  };
  for (const auto& block : file.blocks) {
    if (!block_applies(block, alias)) continue;
    first(c.user, block, "user");
    first(c.port, block, "port");
    first(c.hostname, block, "hostname");
    first(c.proxyjump, block, "proxyjump");
    all(c.identity_files, block, "identityfile");
    all(c.local_forwards, block, "localforward");
    all(c.remote_forwards, block, "remoteforward");
    all(c.dynamic_forwards, block, "dynamicforward");
  }
  return c;
}

// Only "~" alone or followed by a slash or backslash is expanded. "~bob/key" comes back unchanged.
std::string expand_home(std::string path) {
  if (path == "~") return resolve_home_dir().string();
  // The size check comes first so that path[1] exists. substr(2) also drops the separator, since
  // joining an absolute "/..." part would replace the home directory instead of extending it.
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    return (resolve_home_dir() / path.substr(2)).string();
  }
  return path;
}

// Every examined forward value takes a number, dropped ones too.
std::uint64_t next_forward_number() { return g_forward_counter.fetch_add(1) + 1; }

// The id joins the current milliseconds and the counter value, as in "fwd-<millis>-7". The counter
// part is what separates forwards built in one resolve.
store::ForwardDefinition make_forward(std::uint64_t number, std::string type, HostPort bind, HostPort dest) {
  store::ForwardDefinition f;
  f.id = "fwd-" + std::to_string(now_millis()) + "-" + std::to_string(number);
  f.type = std::move(type);
  f.bind_host = std::move(bind.host);
  f.bind_port = bind.port;
  f.dest_host = std::move(dest.host);
  f.dest_port = dest.port;
  return f;
}

// Output is grouped as local, remote, then dynamic forwards, whatever their order in the file. A
// value that does not parse is left out and the rest continue.
void resolve_forwards(const Collected& c, std::vector<store::ForwardDefinition>& out) {
  auto two_word = [&](const std::vector<std::string>& values, const char* type) {
    for (const auto& value : values) {
      const std::uint64_t number = next_forward_number();
      auto words = split_config_words(value);
      if (words.size() < 2) continue;
      auto bind = parse_forward_spec(words[0]);
      auto dest = parse_jump_spec(words[1]);
      if (!bind || !dest) continue;
      out.push_back(make_forward(number, type, std::move(*bind), std::move(*dest)));
    }
  };
  two_word(c.local_forwards, "local");
  two_word(c.remote_forwards, "remote");
  for (const auto& value : c.dynamic_forwards) {
    const std::uint64_t number = next_forward_number();
    auto words = split_config_words(value);
    if (words.empty()) continue;
    auto bind = parse_forward_spec(words[0]);
    if (!bind) continue;
    // A dynamic forward has no fixed target, so the destination stays a default HostPort.
    out.push_back(make_forward(number, "dynamic", std::move(*bind), HostPort{}));
  }
}

struct JumpElement {
  std::optional<std::string> user;
  std::string host;
  std::optional<std::uint16_t> port;
};

// Splits one ProxyJump element of the form user@host:port, where user and port are optional. An
// empty optional field tells resolve_jumps to use what the file says for that host.
std::optional<JumpElement> parse_jump_element(std::string_view element) {
  JumpElement e;
  std::string_view rest = element;
  // The last @ separates the user, so "a@b@gw:2222" gives user a@b, host gw and port 2222.
  if (auto at = element.rfind('@'); at != std::string_view::npos) {
    e.user = std::string(element.substr(0, at));
    rest = element.substr(at + 1);
  }
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() == ':') e.port = parse_config_port(after.substr(1));
    return e;
  }
  // Exactly one colon means host:port. With two or more and no brackets, as in "fe80::1", the
  // whole text is taken as an address without a port.
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos) {
    auto spec = parse_jump_spec(rest);
    if (!spec) return std::nullopt;
    e.host = std::move(spec->host);
    e.port = spec->port;
    return e;
  }
  e.host = std::string(rest);
  return e;
}

void apply_auth(store::JumpHostInput& hop, const std::string& identity_file) {
  if (!identity_file.empty()) {
    hop.auth_type = "key";
    hop.private_key_path = identity_file;
  } else {
    hop.auth_type = "agent";
  }
}

// Appends hops in connection order: the hops needed to reach an element come before the element
// itself. For "a,b", where the file sends a through c, the result is c, a, b. The value "none" in
// any case adds nothing, and empty or unparsable elements are skipped.
void resolve_jumps(const SshConfigFile& file, const std::string& proxyjump, const std::set<std::string>& path,
                   std::vector<store::JumpHostInput>& out) {
  if (ascii_lower(proxyjump) == "none") return;
  std::size_t start = 0;
  while (start <= proxyjump.size()) {
    // Far more hops than a save accepts is enough to show the chain (and have it refused);
    // expanding further would walk every path of a densely linked file, exponentially.
    if (out.size() > kJumpExpansionLimit) return;
    std::size_t comma = proxyjump.find(',', start);
    std::string_view element = trim_unicode(std::string_view(proxyjump).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? proxyjump.size() + 1 : comma + 1;
    if (element.empty()) continue;
    auto parsed = parse_jump_element(element);
    if (!parsed) continue;
    // Each branch sees only its own ancestors.
    std::set<std::string> branch = path;
    // The hop's host is looked up as an alias in the same file, so it can bring its own HostName,
    // user, port, key and further jumps. The recursion passes back through this function, and the
    // branch set is what ends it on a cycle.
    ResolvedSshHost via = resolve_ssh_config_host(file, parsed->host, branch);
    for (auto& j : via.jumps) {
      if (out.size() > kJumpExpansionLimit) return;
      out.push_back(std::move(j));
    }
    // The nested jumps may just have filled the list, so the limit is tested again before the hop
    // itself is added.
    if (out.size() > kJumpExpansionLimit) return;
    store::JumpHostInput hop;
    hop.host = via.host;
    // A port or user written in the ProxyJump element wins over the one resolved from the file.
    hop.port = parsed->port.value_or(via.port);
    hop.username = parsed->user.value_or(via.user);
    apply_auth(hop, via.identity_file);
    out.push_back(std::move(hop));
  }
}

}  // namespace

// Lists the names that can stand for one host. Negations and patterns with * or ? are left out,
// and names that differ only in case appear once, in the spelling seen first.
std::vector<std::string> list_ssh_config_hosts(const std::vector<SshConfigBlock>& blocks) {
  std::vector<std::string> aliases;
  std::set<std::string> seen;
  for (const auto& block : blocks) {
    for (const auto& pattern : block.patterns) {
      if (pattern.empty() || pattern.front() == '!' || pattern.find_first_of("*?") != std::string::npos) continue;
      if (seen.insert(unicode_lower(pattern)).second) aliases.push_back(pattern);
    }
  }
  return aliases;
}

// The path set holds the lower-cased aliases between the outermost call and this one. A normal
// return removes the key again, so the caller's set ends as it began. If a jumps through b and b
// through a, resolving a gives the hops a, b: the inner a is found in the set and becomes a plain
// hop.
ResolvedSshHost resolve_ssh_config_host(const SshConfigFile& file, std::string_view alias,
                                        std::set<std::string>& path) {
  const std::string key = unicode_lower(alias);
  ResolvedSshHost out;
  out.name = std::string(alias);
  if (!path.insert(key).second) {
    // A ProxyJump cycle: stop here with a plain hop to the alias itself.
    out.host = std::string(alias);
    out.user = default_ssh_user();
    return out;
  }
  const Collected c = collect(file, alias);
  // User and port are settled first because HostName and IdentityFile may contain %r and %p.
  out.user = c.user.value_or(default_ssh_user());
  // A port that is absent and one that does not parse both end as 22.
  out.port = c.port ? parse_config_port(*c.port).value_or(22) : 22;
  out.host = expand_ssh_config_tokens(c.hostname.value_or(std::string(alias)), alias, out.user, out.port);
  // Only the first IdentityFile is used. Tokens are expanded before "~", so a "~" that a token
  // puts at the start is expanded too.
  if (!c.identity_files.empty()) {
    out.identity_file = expand_home(expand_ssh_config_tokens(c.identity_files.front(), alias, out.user, out.port));
  }
  if (c.proxyjump) resolve_jumps(file, *c.proxyjump, path, out.jumps);
  resolve_forwards(c, out.forwards);
  path.erase(key);
  return out;
}

}  // namespace otl::sshconfig
