// A pending approval file over arbitrary bytes: a record or an error, never a crash; an accepted
// record written again reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/agent_files/approvals.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = otl::agent::parse_pending_approval(bytes);
  if (!record.ok()) return 0;
  auto written = otl::agent::encode_pending_approval(*record);
  if (!written.ok()) std::abort();
  auto again = otl::agent::parse_pending_approval(*written);
  if (!again.ok() || !(*again == *record)) std::abort();
  (void)otl::agent::pending_approval_accepted(*record, "apr-1-2");
  return 0;
}
