#pragma once
// The SSH agent protocol as the engine needs it: the identities request on a connected agent
// socket, the pure decoder of the agent's answer, and the relay that stands between libssh and
// the user's agent for one authentication attempt.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "otl/ssh/expected.hpp"

namespace otl::ssh {

// An agent identity as listed: the public-key blob and whether it is an OpenSSH certificate.
struct AgentIdentity {
  std::string blob;
  std::string comment;
  bool certificate = false;
};

// Longest agent message taken.
inline constexpr std::uint32_t kMaxAgentMessage = 256 * 1024;

// The identities in an agent's answer (the message body, its type byte first). A message that
// is not an identities answer counts as an empty list; a malformed answer is
// ErrorKind::protocol "malformed identities answer".
Expected<std::vector<AgentIdentity>> decode_agent_identities(std::string_view body);

// Longest wait for the agent in one exchange (a request written, its answer read).
inline constexpr std::chrono::milliseconds kAgentExchangeBound{10'000};

// The socket path as a connected Unix stream socket, or the system's text. Blocks. Every read
// and write on the socket is bounded by `bound`, so a silent agent fails an exchange instead
// of hanging it.
Expected<int> connect_agent(const std::string& path, std::chrono::milliseconds bound = kAgentExchangeBound);

// The identities request on a connected agent socket. Blocks.
Expected<std::vector<AgentIdentity>> list_agent_identities(int fd);

// Stands between libssh and the user's agent for one authentication. libssh offers every
// identity the agent lists, so its identities request is answered with the given identities
// alone; signing requests go through to the agent.
//
// The relay has a thread of its own instead of running on the connection's I/O thread: libssh
// talks to the agent socket with blocking reads and writes from inside the authentication step
// on that thread, so the thread that would answer would be the one waiting for the answer.
class AgentRelay {
 public:
  // Takes over `agent` (a connected agent socket) and closes it in stop().
  AgentRelay(int agent, std::vector<AgentIdentity> offered);
  AgentRelay(const AgentRelay&) = delete;
  AgentRelay& operator=(const AgentRelay&) = delete;
  ~AgentRelay();

  // The end for libssh, which owns and closes it; the system's text when it cannot start.
  Expected<int> start();
  // Ends the relay and the agent connection; a request still waiting on the agent is cut off.
  void stop();
  // Why the agent stopped answering (empty while it answers). Once it failed, the relay
  // answers the pending request with a failure and closes libssh's end, so nothing waits.
  std::string failure() const;

 private:
  void serve();

  mutable std::mutex m_;
  std::string failure_;
  int agent_;
  int mine_ = -1;
  std::vector<AgentIdentity> offered_;
  std::thread thread_;
};

}  // namespace otl::ssh
