#pragma once
// Finding the bridge of whichever process serves a data directory, afresh for every tool call:
// OTL_AGENT_ENDPOINT (a data directory, a descriptor, or a literal loopback address with
// OTL_AGENT_TOKEN), else the first agent/endpoint.json of the usual data directories.
#include <filesystem>
#include <string>
#include <vector>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/core/result.hpp"

namespace otl::mcp {

// The data directories searched when OTL_AGENT_ENDPOINT is unset, in order, equal neighbours
// reduced to one.
std::vector<std::filesystem::path> endpoint_search_candidates();

// An open connection whose hello was checked, ready for one request; or the failure text.
Result<agent::BridgeClient> discover_bridge_endpoint();

}  // namespace otl::mcp
