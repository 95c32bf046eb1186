// ssh.exec: one command on a saved host, its output streamed to the client.
#include "otl/agent/bridge_methods.hpp"

namespace otl::agent {

asio::awaitable<After> run_ssh_exec(BridgeCall& call, const ExecParams& params) {
  co_return method_not_available(call);
}

}  // namespace otl::agent
