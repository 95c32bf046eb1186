// The station's index and settings readers over arbitrary bytes: they must answer a value or an
// error, never crash, and an accepted index must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/transfer/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)otl::json::read_document<otl::transfer::TransferSettings>(text);
  auto entries = otl::transfer::parse_transfer_index(text);
  if (entries.ok()) {
    auto written = otl::transfer::transfer_index_text(*entries);
    if (!written.ok()) std::abort();
    auto again = otl::transfer::parse_transfer_index(*written);
    if (!again.ok() || *again != *entries) std::abort();
  }
  return 0;
}
