// The stop request's descriptor reader over arbitrary bytes: an address or an error, never a
// crash; an address read back from a one-member descriptor is the same text, and the address
// check after it takes anything the reader gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent_files/stop_request.hpp"
#include "otl/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = otl::agent::parse_address_only(text);
  if (!address) {
    if (address.error().empty()) std::abort();
    return 0;
  }
  if (otl::is_valid_utf8(*address)) {
    const auto again = otl::agent::parse_address_only(nlohmann::json{{"address", *address}}.dump());
    if (!again || *again != *address) std::abort();
  }
  if (auto parsed = otl::agent::parse_socket_address(otl::trim_unicode(*address))) {
    (void)otl::agent::require_loopback_address(*parsed);
  }
  return 0;
}
