// agent.run: a coding agent run as a task on a saved host.
#include "otl/agent/bridge_methods.hpp"

namespace otl::agent {

asio::awaitable<After> run_agent_run(BridgeCall& call, const AgentRunParams& params) {
  co_return method_not_available(call);
}

}  // namespace otl::agent
