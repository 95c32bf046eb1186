#pragma once
// `tools/call`: the argument checks, the exec gate, one bridge request per call on a fresh
// connection, and the keeper threads that hold `otl_net_open` forwards open.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "otl/agent_files/bridge_surface.hpp"
#include "otl/core/json.hpp"
#include "otl/mcp/server.hpp"

namespace otl::mcp {

inline constexpr std::size_t kCaptureBytes = 1048576;
inline constexpr std::size_t kPromptBytes = agent::kToolPromptBytes;
inline constexpr int kMaxForwards = 4;

// What a handler answers: the one text of the tool result and whether it is a failure.
struct ToolOutput {
  std::string text;
  bool is_error = false;
};
json::Json tool_result(const ToolOutput& output);

// One stream's bytes, kept up to the cap; once truncated, later chunks are not looked at.
struct CappedOutput {
  std::string bytes;
  bool truncated = false;
  // Decodes and appends a Base64 chunk; the failure is the decoder's description.
  Result<void> append_base64(std::string_view text);
};

// A tool call whose name and arguments were checked: the bridge request it makes.
struct ToolRequest {
  std::string tool;
  std::string method;
  json::Json params;  // an object
};
// The three outcomes of checking a call before the bridge is contacted.
struct ProtocolRefusal {
  std::string message;  // "Invalid params: ..."
};
using CheckedCall = std::variant<ToolRequest, ToolOutput, ProtocolRefusal>;
CheckedCall check_tool_call(const json::Json& params, bool allow_exec);

// Runs the request against the bridge and answers the tool's output.
ToolOutput run_tool_request(const ToolRequest& request, ServerState& state, const Streams& io);

// Writes the one response of a `tools/call`.
Result<void> call_mcp_tool(const Streams& io, ServerState& state, const json::Json& id, const json::Json& params);

}  // namespace otl::mcp
