#pragma once
// What one item of a batch delivered to the page carries. Stated here only: the page's
// runtime gets the numbers from delivery_kinds_json() when it is injected.
#include <string>

namespace otl::shell {

enum class DeliveryKind : int {
  json = 0,   // a channel message with a JSON value
  bytes = 1,  // a channel message with raw bytes (its count; the bytes travel beside the batch)
  end = 2,    // the end marker of a channel
  call = 3,   // a plain call of a callback with a JSON value (shell events)
};

// {"json":0,"bytes":1,"end":2,"call":3}
inline std::string delivery_kinds_json() {
  auto entry = [](const char* name, DeliveryKind kind) {
    return std::string("\"") + name + "\":" + std::to_string(static_cast<int>(kind));
  };
  return "{" + entry("json", DeliveryKind::json) + "," + entry("bytes", DeliveryKind::bytes) + "," +
         entry("end", DeliveryKind::end) + "," + entry("call", DeliveryKind::call) + "}";
}

}  // namespace otl::shell
