#pragma once
// The nine tools `tools/list` answers: fixed, the same whatever the exec flag says.
#include "otl/core/json.hpp"

namespace otl::mcp {

// The catalogue array, built anew for every call; keys sorted as every object the server writes.
json::Json build_tool_catalog();

}  // namespace otl::mcp
