// The strict Base64 decoder over arbitrary text: it must answer bytes or a description, never
// crash, and a text it accepts must be exactly the encoding of what it decoded (one text per
// content), which the lenient decoder must read the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = otl::base64_decode_strict(text);
  if (strict.ok()) {
    if (otl::base64_encode(*strict) != text) std::abort();
    auto lenient = otl::base64_decode(text);
    if (!lenient || *lenient != *strict) std::abort();
  } else if (strict.error().empty()) {
    std::abort();
  }
  return 0;
}
