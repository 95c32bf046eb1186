// The configuration reader over arbitrary bytes: it must answer a value or an error, never
// crash, and what it accepts must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/core/json.hpp"
#include "otl/store/config_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)otl::json::parse(text);
  auto doc = otl::store::parse_store_data(text);
  if (doc.ok()) {
    auto written = otl::json::pretty(otl::store::to_ordered_json(*doc));
    if (!written.ok()) std::abort();
    auto again = otl::store::parse_store_data(*written);
    if (!again.ok()) std::abort();
    auto rewritten = otl::json::pretty(otl::store::to_ordered_json(*again));
    if (!rewritten.ok() || *rewritten != *written) std::abort();
  }
  return 0;
}
