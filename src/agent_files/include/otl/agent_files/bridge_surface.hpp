#pragma once
// The bridge's methods and the MCP tools over them, described once: the method list in its
// order, what each method may do under a policy, how its answer is read, and each tool's
// catalogue entry and argument rules. The dispatcher, the policy, the connection and otl-mcp
// all read these rows. Core only, so otl-mcp links it without the serving side.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

enum class BridgeMethodId { ping, hosts_list, ssh_exec, net_open, task_run, agent_run, task_status, task_logs, task_cancel, task_retry };

// The parameter record (params.hpp) a method's `params` decode into; none takes no params.
enum class ParamsRecordId { none, exec, net_open, task_run, agent_run, task_id, task_logs };

// How a client reads the events of a request until it can answer.
enum class AnswerReading { hosts_like, exec, logs, task_start, net_open };

struct BridgeMethodRow {
  std::string_view name;  // compared byte for byte
  BridgeMethodId id;
  ParamsRecordId params;
  bool writes;              // refused in read-only mode
  bool parks_for_approval;  // waits for a decision in ask mode (a stop must not wait for a person)
  bool past_reserve;        // accepted on a connection held in reserve at the connection limit
  bool names_task;          // a refusal before decoding still names the task of its `id`
  AnswerReading reading;
};

// Every method, in the order the bridge has always listed them.
inline constexpr std::array<BridgeMethodRow, 10> kBridgeMethods = {{
    // name          id                            params                    writes parks  reserve task
    {"ping",        BridgeMethodId::ping,        ParamsRecordId::none,      false, false, false, false, AnswerReading::hosts_like},
    {"hosts.list",  BridgeMethodId::hosts_list,  ParamsRecordId::none,      false, false, false, false, AnswerReading::hosts_like},
    {"ssh.exec",    BridgeMethodId::ssh_exec,    ParamsRecordId::exec,      true,  true,  false, false, AnswerReading::exec},
    {"net.open",    BridgeMethodId::net_open,    ParamsRecordId::net_open,  true,  true,  false, false, AnswerReading::net_open},
    {"task.run",    BridgeMethodId::task_run,    ParamsRecordId::task_run,  true,  true,  false, false, AnswerReading::task_start},
    {"agent.run",   BridgeMethodId::agent_run,   ParamsRecordId::agent_run, true,  true,  false, false, AnswerReading::task_start},
    {"task.status", BridgeMethodId::task_status, ParamsRecordId::task_id,   false, false, false, false, AnswerReading::hosts_like},
    {"task.logs",   BridgeMethodId::task_logs,   ParamsRecordId::task_logs, false, false, false, false, AnswerReading::logs},
    {"task.cancel", BridgeMethodId::task_cancel, ParamsRecordId::task_id,   true,  false, true,  true,  AnswerReading::hosts_like},
    {"task.retry",  BridgeMethodId::task_retry,  ParamsRecordId::task_id,   true,  true,  false, true,  AnswerReading::task_start},
}};

// The row of a method name, or null for an unknown method.
constexpr const BridgeMethodRow* find_bridge_method(std::string_view name) {
  for (const auto& row : kBridgeMethods) {
    if (row.name == name) return &row;
  }
  return nullptr;
}
constexpr const BridgeMethodRow& bridge_method(BridgeMethodId id) {
  for (const auto& row : kBridgeMethods) {
    if (row.id == id) return row;
  }
  return kBridgeMethods[0];  // unreachable: every id has its row
}

// How otl-mcp reads one argument before the bridge is contacted.
enum class ArgRule {
  required_text,  // a string whose trimmed form is not empty, used untrimmed
  optional_text,  // absent, null or a string; blank counts as absent
  count,          // absent, null, or a JSON integer from 0 up
};
// A check that runs right after its argument is read, in the tools' reading order.
enum class ArgCheck { none, prompt_size, custom_command_with_agent };

struct ToolProperty {
  std::string_view name;  // the tool's argument
  std::string_view param;  // the bridge parameter it becomes
  std::string_view type;
  std::string_view description;
  ArgRule rule;
  std::span<const std::string_view> choices;  // when not empty, the value must be one of them
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> max_length;
  ArgCheck check = ArgCheck::none;
};

struct McpToolRow {
  std::string_view name;
  std::string_view method;  // the bridge method the tool calls
  bool read_only;
  bool destructive;
  bool open_world;
  bool needs_exec;    // refused unless otl-mcp runs with --allow-exec
  bool has_required;  // otl_hosts_list's schema has no "required" member at all
  bool sends_absent;  // an absent optional argument goes out as null (net.open leaves it out)
  std::string_view description;
  std::span<const ToolProperty> properties;  // schema order, which is also the reading order;
                                             // the schema's "required" lists the required texts
};

// The nine tools in catalogue order.
std::span<const McpToolRow> mcp_tools();
const McpToolRow* find_mcp_tool(std::string_view name);

// The catalogue entry of a tool: name, description, input schema and annotations.
json::Json mcp_tool_schema(const McpToolRow& tool);

// Reads a tool's arguments by its rows into the params object of its bridge request, or the
// first problem's description ("missing required string argument `host`", ...).
Result<json::Json> read_tool_params(const McpToolRow& tool, const json::Json& args);

// The prompt bound of agent.run on the MCP side, in bytes raw and once JSON-escaped.
inline constexpr std::size_t kToolPromptBytes = 49152;

}  // namespace otl::agent
