/*
 * Turns a TaskRecord into JSON text and back, and checks the form of task ids. One function builds
 * the object that both the compact and the indented writer dump, so the two texts hold the same
 * members. An exception while dumping comes back as an error result, while a wrong shape on
 * reading is reported through the json helpers. The writer and read_value spell the member names
 * separately, so a renamed key has to change in both.
 */
#include "otl/agent/task_record.hpp"

#include <limits>

namespace otl::agent {

namespace {

using json::OrderedJson;

// Keeps the key in the output with null for an empty value, where put_if leaves the key out.
template <class T>
OrderedJson nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

template <class T>
void put_if(OrderedJson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

template <class F>
Result<std::string> encode(F&& dump) {
  try {
    return dump();
  } catch (const std::exception& e) {
    return err(std::string("Could not encode the task record: ") + e.what());
  }
}

}  // namespace

OrderedJson task_record_json(const TaskRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["hostId"] = r.host_id;
  o["host"] = r.host;
  o["command"] = r.command;
  o["cwd"] = nullable(r.cwd);
  put_if(o, "agent", r.agent);
  put_if(o, "shell", r.shell);
  put_if(o, "timeoutSec", r.timeout_sec);
  put_if(o, "model", r.model);
  put_if(o, "sandbox", r.sandbox);
  put_if(o, "customCommand", r.custom_command);
  put_if(o, "retryOf", r.retry_of);
  o["status"] = r.status;
  o["exitCode"] = nullable(r.exit_code);
  o["signal"] = nullable(r.signal);
  o["startedAt"] = r.started_at;
  o["finishedAt"] = nullable(r.finished_at);
  o["stdoutPath"] = r.stdout_path;
  o["stderrPath"] = r.stderr_path;
  o["logPath"] = r.log_path;
  o["error"] = nullable(r.error);
  return o;
}

// Appends to `out`, which lets the event writer embed a record in a line it has begun. The text is
// complete before the append, so a failed encoding leaves `out` as it was.
Result<void> serialize_task_record(const TaskRecord& record, std::string& out) {
  auto text = encode([&] { return task_record_json(record).dump(); });
  if (!text) return text.take_err();
  out += *text;
  return ok();
}

Result<std::string> task_record_pretty(const TaskRecord& record) {
  return encode([&] { return task_record_json(record).dump(2); });
}

void read_value(const json::Node& node, TaskRecord& out) {
  // Records are objects; the reader's array form is not a record here.
  if (node.kind != json::Node::Kind::object) json::fail_type(node, "struct TaskRecord");
  // 21 is the number of members read below.
  json::RecordReader r(node, "TaskRecord", 21);
  r.required("id", out.id);
  r.required("hostId", out.host_id);
  r.required("host", out.host);
  r.required("command", out.command);
  r.optional("cwd", out.cwd);
  r.optional("agent", out.agent);
  r.optional("shell", out.shell);
  r.optional("timeoutSec", out.timeout_sec);
  r.optional("model", out.model);
  r.optional("sandbox", out.sandbox);
  r.optional("customCommand", out.custom_command);
  r.optional("retryOf", out.retry_of);
  r.required("status", out.status);
  // Read as 64 bits first, so a number such as 2147483648 is refused by the range test instead of
  // being changed by the cast to 32 bits.
  std::optional<std::int64_t> exit_code;
  r.optional("exitCode", exit_code);
  if (exit_code) {
    if (*exit_code < std::numeric_limits<std::int32_t>::min() || *exit_code > std::numeric_limits<std::int32_t>::max()) {
      json::fail_at(*node.member("exitCode"), "invalid value: integer out of range, expected i32");
    }
    out.exit_code = static_cast<std::int32_t>(*exit_code);
  }
  r.optional("signal", out.signal);
  r.required("startedAt", out.started_at);
  r.optional("finishedAt", out.finished_at);
  r.required("stdoutPath", out.stdout_path);
  r.required("stderrPath", out.stderr_path);
  r.required("logPath", out.log_path);
  r.optional("error", out.error);
  r.done();
}

Result<TaskRecord> read_task_record_json(std::string_view text) { return json::read_document<TaskRecord>(text); }

Result<void> validate_task_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return err("Task id must be 1-128 characters");
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
    if (!allowed) return err("Task id may only contain letters, digits, '-', '_' and '.'");
  }
  // The character test has already refused slashes. `a.b` passes, while `.a` and `a..b` fail here;
  // front() relies on the non-empty test above.
  if (id.front() == '.' || id.find("..") != std::string_view::npos) return err("Task id must not be a relative path");
  return ok();
}

}  // namespace otl::agent
