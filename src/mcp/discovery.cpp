/*
 * Turns the environment and a short list of data directories into one open bridge connection. When
 * OTL_AGENT_ENDPOINT is set it decides alone: its failure is returned and no directory is
 * searched. Otherwise the first directory with a descriptor wins, and a failed connection there is
 * returned too, without trying the next.
 */
#include "otl/mcp/discovery.hpp"

#include <system_error>

#include "otl/core/env.hpp"
#include "otl/platform/data_dir.hpp"

namespace otl::mcp {
namespace fs = std::filesystem;
namespace {

fs::path descriptor_in(const fs::path& data_dir) { return data_dir / "agent" / "endpoint.json"; }

// A literal address: no descriptor is read, so the token must come from the environment.
Result<agent::BridgeClient> connect_literal(const agent::SocketAddress& address) {
  // Comes before the token is read, so an address that is not loopback fails without the token
  // being touched.
  OTL_TRY(agent::require_loopback_address(address));
  auto token = read_env_nonempty("OTL_AGENT_TOKEN");
  if (!token) return err("OTL_AGENT_TOKEN must be set when OTL_AGENT_ENDPOINT is an address");
  return agent::open_bridge_connection(agent::socket_address_text(address), std::move(*token));
}

// Existing paths are tried before the address form, so a file named like an address is still
// opened as a descriptor.
Result<agent::BridgeClient> connect_override(const std::string& value) {
  const fs::path p(value);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return agent::connect_bridge(descriptor_in(p));
  if (fs::is_regular_file(p, ec)) return agent::connect_bridge(p);
  // A value with a separator is meant as a path even if nothing exists there, so the failure comes
  // from opening it.
  if (value.find_first_of("/\\") != std::string::npos) return agent::connect_bridge(p);
  if (auto address = agent::parse_socket_address(value)) return connect_literal(*address);
  if (value.find(':') != std::string::npos) {
    return err("OTL_AGENT_ENDPOINT `" + value +
               "` is neither an existing descriptor/data directory nor an IP:port address; use 127.0.0.1:<port> for "
               "a literal endpoint");
  }
  // A bare name such as `endpoint.json` that does not exist ends here and is tried as a relative
  // path.
  return agent::connect_bridge(p);
}

}  // namespace

std::vector<fs::path> endpoint_search_candidates() {
  std::vector<fs::path> all;
  if (auto dir = read_env_nonempty("OTL_DATA_DIR")) all.emplace_back(*dir);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path dir = exe.parent_path();
    all.push_back(dir / "startup-data");
    // For /opt/x/bin/otl-mcp this adds /opt/x/startup-data after /opt/x/bin/startup-data. The
    // inequality stops at the root, which is its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir) all.push_back(dir.parent_path() / "startup-data");
  }
  // The platform data directory the desktop program and otld serve by default.
  if (auto platform = platform::resolve_app_data_dir()) all.push_back(*platform);
  std::vector<fs::path> out;
  for (auto& p : all) {
    // Compares with the last kept entry only: A, A, B becomes A, B, but A, B, A stays as it is.
    if (out.empty() || out.back() != p) out.push_back(std::move(p));
  }
  return out;
}

Result<agent::BridgeClient> discover_bridge_endpoint() {
  if (auto value = read_env_nonempty("OTL_AGENT_ENDPOINT")) return connect_override(*value);
  std::string looked;
  for (const auto& dir : endpoint_search_candidates()) {
    const fs::path descriptor = descriptor_in(dir);
    std::error_code ec;
    if (fs::is_regular_file(descriptor, ec)) return agent::connect_bridge(descriptor);
    if (!looked.empty()) looked += "\n  ";
    looked += descriptor.string();
  }
  return err(
      "No agent endpoint found. Is Ostrel or the otld daemon running?\nLooked in:\n  " + looked +
      "\nSet OTL_DATA_DIR to the data directory the host serves, or OTL_AGENT_ENDPOINT to the agent/endpoint.json "
      "file (or its data directory).");
}

}  // namespace otl::mcp
