#pragma once
// The one client through which local programs talk to the agent bridge of a data directory.
// Blocking sockets only, no async runtime: the MCP server links this with the core alone.
// Every call opens its own connection for one request; failures are plain texts (no code), and
// the token never appears in one.
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "otl/agent_files/endpoint_file.hpp"
#include "otl/agent_files/task_record.hpp"
#include "otl/agent_files/wire.hpp"
#include "otl/core/env.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

// One open connection. Moving hands over both handles; dropping closes them, sending nothing.
class BridgeClient {
 public:
  BridgeClient(int writer, int reader, std::string token);
  BridgeClient(BridgeClient&& other) noexcept;
  BridgeClient& operator=(BridgeClient&&) = delete;
  BridgeClient(const BridgeClient&) = delete;
  ~BridgeClient();

  const std::string& token() const { return token_; }
  int writer() const { return writer_; }
  // The next id to hand out ("otl-{next_id}").
  std::uint64_t next_id = 1;

  // Up to and including the next "\n" or the end of input; false with `eof` when nothing came.
  Result<std::string> read_line(bool& eof);

 private:
  int writer_ = -1;
  int reader_ = -1;
  std::string token_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct BridgeEndpoint {
  std::string address;  // canonical "127.0.0.1:4321" or "[::1]:4321"
  std::string token;
  std::uint32_t pid = 0;  // the descriptor's pid, 0 when it names none
};

// Strict descriptor reader: `transport`, `address`, `protocol` required, `pid` and `tokenFile`
// optional (missing or empty `tokenFile` means "token"); others ignored; repeats refused.
Result<EndpointFile> decode_endpoint_file(std::string_view text);

// The parsed form of an IP socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
// "a.b.c.d:port" or "[v6]:port", no host names; nothing when the text is not one.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::string socket_address_text(const SocketAddress& address);
Result<void> require_loopback_address(const SocketAddress& address);

// Reads and checks the descriptor and the token it names (or OTL_AGENT_TOKEN).
Result<BridgeEndpoint> load_bridge_endpoint(const std::filesystem::path& descriptor);

// A descriptor naming a pid that no longer runs is stale; 0 is never checked.
Result<void> require_descriptor_pid_alive(const std::filesystem::path& descriptor, std::uint32_t pid);
// The socket at the other end of the connected `fd` must belong to this user, so the token
// goes to nobody else's listener on a port a crashed host left free. Reads the kernel's TCP
// socket table.
Result<void> require_same_user_peer(int fd, std::string_view address_text);

// Connects to `address` (a literal address), checks the peer's owner and the hello line.
Result<BridgeClient> open_bridge_connection(std::string_view address, std::string token);
// load_bridge_endpoint, the pid check, then open_bridge_connection.
Result<BridgeClient> connect_bridge(const std::filesystem::path& descriptor);

Result<std::string> write_bridge_request(BridgeClient& client, std::string_view method, const json::Json& params);
Result<Envelope> read_bridge_envelope(BridgeClient& client);
Result<Envelope> await_bridge_response(BridgeClient& client, std::string_view request_id);

// "Kind { member: value, ... }" for failure texts about events nobody expected.
std::string debug_render_envelope(const Envelope& envelope);
// The message alone when it contains the code, else "message (code)".
std::string bridge_error_text(const event::Error& error);

Result<TaskRecord> run_bridge_agent_request(const std::filesystem::path& descriptor, const json::Json& params);
// (task id, status) as the serving host reported them.
Result<std::pair<std::string, std::string>> cancel_task_via_bridge(const std::filesystem::path& descriptor,
                                                                   std::string_view task_id);

}  // namespace otl::agent
