// Argument decoding of page calls over arbitrary bodies: the first byte picks the command, the
// rest is the argument text. It must decode or refuse in one of the two call-form texts,
// never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/app/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto table = otl::app::command_table();
  const auto& spec = table[data[0] % table.size()];
  otl::Invoke invoke;
  invoke.command = std::string(spec.name);
  invoke.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  static const otl::app::CommandRegistry registry;
  auto decoded = otl::app::decode_command_args(spec, invoke, registry.binding(spec));
  if (auto* refusal = std::get_if<std::string>(&decoded)) {
    std::string_view text(*refusal);
    if (text.rfind("invalid args `", 0) != 0 && text.rfind("invalid channel value `", 0) != 0) std::abort();
  } else if (std::get<otl::app::CommandArgs>(decoded).size() != spec.args.size()) {
    std::abort();
  }
  return 0;
}
