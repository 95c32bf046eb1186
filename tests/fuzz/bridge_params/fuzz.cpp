// The bridge methods' parameter decoders over any JSON value a request line can carry: a record
// or a refusal that names something, never a crash; a decoded record written back out decodes
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/agent_files/params.hpp"

namespace {

template <class T>
void check(const otl::json::Json& params) {
  auto decoded = otl::agent::decode_params<T>(params);
  if (!decoded) {
    if (decoded.error().empty()) std::abort();
    return;
  }
  auto again = otl::agent::decode_params<T>(otl::json::Json::parse(to_ordered_json(*decoded).dump()));
  if (!again || !(*again == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = otl::json::parse(text);
  if (!node) return 0;
  const otl::json::Json params = otl::json::to_json(*node);
  using namespace otl::agent;
  check<ExecParams>(params);
  check<NetOpenParams>(params);
  check<TaskRunParams>(params);
  check<AgentRunParams>(params);
  check<TaskIdParams>(params);
  check<TaskLogsParams>(params);
  (void)classify_bridge_error(text);
  return 0;
}
