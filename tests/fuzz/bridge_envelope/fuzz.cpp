// The client's event-line decoder over arbitrary bytes: an Envelope or an error, never a crash;
// an accepted line written again decodes to the same envelope.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/agent_files/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto envelope = otl::agent::decode_bridge_envelope(line);
  if (!envelope.ok()) return 0;
  auto written = otl::agent::encode_bridge_event(*envelope);
  if (!written.ok()) std::abort();  // decoded text is UTF-8, so it always encodes
  auto again = otl::agent::decode_bridge_envelope(*written);
  if (!again.ok() || !(*again == *envelope)) std::abort();
  return 0;
}
