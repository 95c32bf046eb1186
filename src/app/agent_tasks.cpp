/*
 * Implements the agent task commands along two routes: starting and cancelling go through the
 * bridge named by the endpoint file, while listing and log reading work directly on the "tasks"
 * folder of the data directory. Failures from the lower layers are recoded under "agent", whereas
 * an oversized prompt is refused as "validation" before the bridge is contacted. Task records are
 * returned as finished JSON text, a log as a tail of bounded size.
 */
#include "otl/app/agent_tasks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent_files/task_record.hpp"
#include "otl/agent_files/task_store.hpp"
#include "otl/app/agent_host.hpp"
#include "otl/core/error.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"

namespace otl::app {
namespace fs = std::filesystem;

namespace {

Result<void> as_agent(Result<void> r) {
  if (!r) return err(coded("agent", r.error()));
  return ok();
}

template <class T>
Result<T> as_agent(Result<T> r) {
  if (!r) return err(coded("agent", r.error()));
  return r;
}

}  // namespace

std::size_t json_escaped_length(std::string_view text) {
  std::size_t n = 0;
  // As a signed char, a byte from 0x80 up would be negative, pass the test for below 0x20 and be
  // counted as 6.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        n += 2;
        break;
      default:
        n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

Result<void> check_agent_prompt(std::string_view prompt) {
  const auto limit = std::to_string(kAgentPromptMaxBytes);
  if (prompt.size() > kAgentPromptMaxBytes) {
    return err(coded("validation", "The prompt is " + std::to_string(prompt.size()) +
                                       " bytes; an agent prompt accepts at most " + limit + " bytes (48 KiB)"));
  }
  // Escaping never shortens text, so this is the stricter test; the raw check above spares the
  // scan and gives a plainer message. A prompt of exactly the limit passes only if nothing in it
  // needs escaping.
  auto escaped = json_escaped_length(prompt);
  if (escaped > kAgentPromptMaxBytes) {
    return err(coded("validation", "The prompt needs " + std::to_string(escaped) +
                                       " bytes once JSON-escaped; an agent prompt accepts at most " + limit +
                                       " bytes (48 KiB) after escaping"));
  }
  return ok();
}

// Options left empty are sent as explicit nulls, so the object has the same nine keys for every
// request.
json::Json agent_run_params(const AgentStartInput& input) {
  auto optional = [](const auto& v) -> json::Json { return v ? json::Json(*v) : json::Json(nullptr); };
  return json::Json{{"host", input.host},
                    {"agent", input.agent},
                    {"prompt", input.prompt},
                    {"cwd", optional(input.cwd)},
                    {"model", optional(input.model)},
                    {"sandbox", optional(input.sandbox)},
                    {"shell", optional(input.shell)},
                    {"customCommand", optional(input.custom_command)},
                    {"timeoutSec", optional(input.timeout_sec)}};
}

Result<std::string> agent_start_command(const fs::path& data_dir, const AgentStartInput& input) {
  OTL_TRY(check_agent_prompt(input.prompt));
  OTL_ASSIGN(auto record, as_agent(agent::run_bridge_agent_request(endpoint_file_path(data_dir), agent_run_params(input))));
  std::string out;
  OTL_TRY(as_agent(agent::serialize_task_record(record, out)));
  return out;
}

Result<std::string> agent_tasks_list_command(const fs::path& data_dir, std::optional<std::uint64_t> limit) {
  // A limit of 0 becomes 1, and clamping before the cast keeps a huge 64-bit value from wrapping
  // to a small one.
  auto bounded = std::clamp<std::uint64_t>(limit.value_or(kAgentTaskListDefault), 1, agent::kTaskListMax);
  OTL_ASSIGN(auto records, as_agent(agent::list_task_records(data_dir / "tasks", static_cast<std::uint32_t>(bounded))));
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ",";
    // Each record is appended to the same string, so no records gives "[]", and one record that
    // fails to serialize fails the whole list.
    OTL_TRY(as_agent(agent::serialize_task_record(records[i], out)));
  }
  out += "]";
  return out;
}

Result<TaskLogTail> agent_task_log_command(const fs::path& data_dir, const std::string& task_id,
                                           std::optional<std::uint64_t> max_bytes) {
  return as_agent(read_task_log_tail(data_dir / "tasks", task_id, max_bytes.value_or(kAgentTaskLogDefault)));
}

Result<json::OrderedJson> agent_task_cancel_command(const fs::path& data_dir, const std::string& task_id) {
  OTL_ASSIGN(auto answer, as_agent(agent::cancel_task_via_bridge(endpoint_file_path(data_dir), task_id)));
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = answer.first;
  out["status"] = answer.second;
  return out;
}

Result<TaskLogTail> read_task_log_tail(const fs::path& tasks_dir, std::string_view task_id, std::uint64_t max_bytes) {
  // The id becomes a path component below, so it has to pass validation before the path is built.
  OTL_TRY(agent::validate_task_id(task_id));
  const auto max = std::clamp(max_bytes, kAgentTaskLogMin, kAgentTaskLogMax);
  const auto path = tasks_dir / std::string(task_id) / std::string(agent::kTaskOutputFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("Task log not found: " + std::string(task_id) + " (" + errno_text(errno) + ")");
  // The error number comes in as an argument because close may overwrite errno before the message
  // is made.
  auto failed = [&](int e) -> Result<TaskLogTail> {
    ::close(fd);
    return err("Could not read the task log " + path.string() + ": " + errno_text(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With a size of 1000 and a max of 300, reading starts at 700; a log no longer than max is read
  // from 0.
  const auto offset = size > max ? size - max : 0;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return failed(errno);
  std::string bytes(static_cast<std::size_t>(std::min(size - offset, max)), '\0');
  // Bytes appended after the size was taken are not waited for; the read stops at `max`.
  const ssize_t got = read_full(fd, bytes.data(), bytes.size());
  if (got < 0) return failed(errno);
  ::close(fd);
  // A file that shrank after fstat yields fewer bytes than planned; this drops the unused zero
  // bytes.
  bytes.resize(static_cast<std::size_t>(got));
  // The tail may start in the middle of a UTF-8 character, hence the lossy conversion. The flag
  // uses the size taken by fstat, so later growth does not set it.
  return TaskLogTail{utf8_lossy(bytes), size > max};
}

}  // namespace otl::app
