#pragma once
// The bridge descriptor `agent/endpoint.json`, shared by the host that writes it and the
// clients that read it.
#include <cstdint>
#include <string>

#include "otl/agent_files/wire.hpp"

namespace otl::agent {

struct EndpointFile {
  std::string transport = "tcp";
  std::string address;
  std::uint32_t protocol = kBridgeProtocolVersion;
  std::uint32_t pid = 0;
  std::string token_file = "token";
};

}  // namespace otl::agent
