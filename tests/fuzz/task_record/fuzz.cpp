// meta.json over arbitrary bytes: a record or an error, never a crash; an accepted record
// survives both written forms and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/agent_files/task_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = otl::agent::read_task_record_json(text);
  if (!record.ok()) return 0;
  auto pretty = otl::agent::task_record_pretty(*record);
  if (!pretty.ok()) std::abort();
  auto again = otl::agent::read_task_record_json(*pretty);
  if (!again.ok() || !(*again == *record)) std::abort();
  std::string compact;
  if (!otl::agent::serialize_task_record(*record, compact).ok()) std::abort();
  auto third = otl::agent::read_task_record_json(compact);
  if (!third.ok() || !(*third == *record)) std::abort();
  return 0;
}
