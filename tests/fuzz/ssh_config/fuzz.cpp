// The SSH client configuration reader and resolver over arbitrary text: every input gives
// blocks and hosts, never a crash.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "otl/sshconfig/ssh_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  setenv("HOME", "/home/fuzz", 1);
  const auto file = otl::sshconfig::parse_ssh_config_text(text);
  (void)otl::sshconfig::split_config_words(text);
  (void)otl::sshconfig::parse_forward_spec(text);
  // Resolution walks every ProxyJump path by design, which is exponential in a dense jump
  // graph; keep the graphs small so the run measures robustness, not that.
  std::size_t jumps = 0;
  for (const auto& block : file.blocks) {
    auto it = block.options.find("proxyjump");
    if (it != block.options.end()) {
      for (const auto& v : it->second) jumps += 1 + static_cast<std::size_t>(std::count(v.begin(), v.end(), ','));
    }
  }
  if (jumps > 6) return 0;
  for (const auto& alias : otl::sshconfig::list_ssh_config_hosts(file.blocks)) {
    std::set<std::string> path;
    auto r = otl::sshconfig::resolve_ssh_config_host(file, alias, path);
    if (!path.empty()) std::abort();  // every level takes its alias off the path again
    for (const auto& f : r.forwards) {
      if (f.type != "local" && f.type != "remote" && f.type != "dynamic") std::abort();
    }
  }
  return 0;
}
