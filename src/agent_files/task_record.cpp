/*
 * Converts task records to JSON text and back, and decides which task ids may serve as directory
 * names.
 */
#include "otl/agent_files/task_record.hpp"

namespace otl::agent {

namespace {

using json::OrderedJson;

template <class F>
Result<std::string> encode(F&& dump) {
  // The JSON library's dump throws on text that is not UTF-8; callers get an error result instead.
  try {
    return dump();
  } catch (const std::exception& e) {
    return err(std::string("Could not encode the task record: ") + e.what());
  }
}

}  // namespace

OrderedJson task_record_json(const TaskRecord& record) { return to_ordered_json(record); }

Result<void> serialize_task_record(const TaskRecord& record, std::string& out) {
  auto text = encode([&] { return task_record_json(record).dump(); });
  if (!text) return text.take_err();
  // Appended only after encoding succeeded, so a failure leaves the caller's text as it was.
  out += *text;
  return ok();
}

Result<std::string> task_record_pretty(const TaskRecord& record) {
  return encode([&] { return task_record_json(record).dump(2); });
}

Result<TaskRecord> read_task_record_json(std::string_view text) { return json::read_document<TaskRecord>(text); }

Result<void> validate_task_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return err("Task id must be 1-128 characters");
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
    if (!allowed) return err("Task id may only contain letters, digits, '-', '_' and '.'");
  }
  // Slashes are already refused above. This also rules out ".", ".." and hidden names: "a.b"
  // passes, "a..b" and ".a" do not.
  if (id.front() == '.' || id.find("..") != std::string_view::npos) return err("Task id must not be a relative path");
  return ok();
}

}  // namespace otl::agent
