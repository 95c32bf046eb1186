// net.open: a short-lived loopback forward to a destination seen from a saved host.
#include "otl/agent/bridge_methods.hpp"

namespace otl::agent {

asio::awaitable<After> run_net_open(BridgeCall& call, const NetOpenParams& params) {
  co_return method_not_available(call);
}

}  // namespace otl::agent
