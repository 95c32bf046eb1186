// The checks of a `tools/call` before the bridge is contacted: the name, the arguments object,
// the exec gate and the tool's argument rows (otl/agent_files/bridge_surface.hpp).
#include <string>

#include "otl/agent_files/bridge_surface.hpp"
#include "otl/mcp/tools.hpp"

namespace otl::mcp {
namespace {

std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// The pointer refers into `args` and is valid only as long as that object is alive and unchanged.
const json::Json* member(const json::Json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// Refusals become JSON-RPC errors, while the exec gate answers with a failed tool result, which
// the model behind the client can read.
CheckedCall check_tool_call(const json::Json& params, bool allow_exec) {
  const json::Json* name = params.is_object() ? member(params, "name") : nullptr;
  if (!name || !name->is_string()) return ProtocolRefusal{"Invalid params: tools/call requires a `name` string"};
  // Safe to look up without a new type test: a name was found, so params is an object.
  const json::Json* given = member(params, "arguments");
  json::Json args = json::Json::object();
  // Missing or null arguments count as an empty object; an array, string or number is refused.
  if (given && given->is_object()) args = *given;
  else if (given && !given->is_null()) return ProtocolRefusal{"Invalid params: `arguments` must be an object"};
  const auto& tool = name->get_ref<const std::string&>();
  const agent::McpToolRow* row = agent::find_mcp_tool(tool);
  // Runs before the arguments are read, so a gated tool reports the gate even if its arguments are
  // wrong too. An unknown name has no row and falls through to the refusal below.
  if (!allow_exec && row && row->needs_exec) {
    return ToolOutput{std::string(kServerName) + ": " + ticked(tool) +
                          " is disabled because the server was started without --allow-exec. Restart otl-mcp with "
                          "--allow-exec to run commands that change a remote host.",
                      true};
  }
  if (!row) return ProtocolRefusal{"Invalid params: unknown tool " + ticked(tool)};
  auto request_params = agent::read_tool_params(*row, args);
  if (!request_params) return ProtocolRefusal{"Invalid params: " + request_params.error()};
  return ToolRequest{tool, std::string(row->method), std::move(*request_params)};
}

}  // namespace otl::mcp
