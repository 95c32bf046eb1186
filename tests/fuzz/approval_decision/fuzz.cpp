// A decision file over arbitrary bytes: a decision or an error, never a crash; an accepted
// decision written again reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/agent_files/approvals.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decision = otl::agent::parse_approval_decision(bytes);
  if (!decision.ok()) return 0;
  auto written = otl::agent::encode_approval_decision(*decision);
  if (!written.ok()) std::abort();
  auto again = otl::agent::parse_approval_decision(*written);
  if (!again.ok() || !(*again == *decision)) std::abort();
  return 0;
}
