// The client's descriptor reader over arbitrary bytes: an EndpointFile or an error, never a
// crash; an accepted descriptor always names a token file and its address parses or not
// without harm.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = otl::agent::decode_endpoint_file(text);
  if (file.ok()) {
    if (file->token_file.empty()) std::abort();
    if (auto address = otl::agent::parse_socket_address(otl::trim_unicode(file->address))) {
      // The canonical form reads back as the same address.
      auto again = otl::agent::parse_socket_address(otl::agent::socket_address_text(*address));
      if (!again || otl::agent::socket_address_text(*again) != otl::agent::socket_address_text(*address)) std::abort();
      (void)otl::agent::require_loopback_address(*address);
    }
  } else if (file.error().empty()) {
    std::abort();
  }
  return 0;
}
