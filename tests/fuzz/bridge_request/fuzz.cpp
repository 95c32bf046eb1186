// The server's request-line reader over arbitrary bytes: a Request or an error, never a crash;
// an accepted line names a method and keeps params as one generic value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/agent_files/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = otl::agent::parse_bridge_request(line);
  if (request.ok()) {
    // What reached the dispatcher can always be written back out.
    (void)request->params.dump();
  } else if (request.error().empty()) {
    std::abort();
  }
  return 0;
}
