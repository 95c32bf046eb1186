// agent-policy.json over arbitrary bytes: a policy or a load message, never a crash; an
// accepted policy holds only what the load promises (normal lists, bounded timeouts).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <string>

#include "otl/agent_files/policy.hpp"
#include "otl/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = otl::agent::parse_agent_policy(text);
  if (!policy.ok()) {
    if (policy.error().empty()) std::abort();
    return 0;
  }
  if (policy->approval_timeout_sec < 1 || policy->approval_timeout_sec > 86400) std::abort();
  if (policy->max_ttl_sec && *policy->max_ttl_sec == 0) std::abort();
  for (const auto& d : policy->network_allow_destinations) {
    // host:port with a lower-case host and a plain port 1-65535 (an IPv6 host keeps its colons).
    auto colon = d.rfind(':');
    if (colon == std::string::npos || colon == 0 || otl::ascii_lower(d) != d) std::abort();
    std::string port = d.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port[0] == '0' || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
      std::abort();
    }
  }
  for (const auto* list : {&policy->hosts_allow, &policy->hosts_deny, &policy->commands_allow_contains,
                           &policy->commands_deny_contains}) {
    for (const auto& entry : *list) {
      if (entry.empty()) std::abort();
    }
  }
  (void)otl::agent::check_host_policy(*policy, "conn-1", "Prod");
  (void)otl::agent::check_command_rules(*policy, "git status");
  (void)otl::agent::check_network_policy(*policy, "localhost:5432", 60);
  return 0;
}
