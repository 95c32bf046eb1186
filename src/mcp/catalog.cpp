/*
 * Builds the tool list from the shared tool table, one schema per row, in table order.
 */
#include "otl/mcp/catalog.hpp"

#include "otl/agent_files/bridge_surface.hpp"

namespace otl::mcp {

json::Json build_tool_catalog() {
  json::Json catalog = json::Json::array();
  for (const auto& tool : agent::mcp_tools()) catalog.push_back(agent::mcp_tool_schema(tool));
  return catalog;
}

}  // namespace otl::mcp
