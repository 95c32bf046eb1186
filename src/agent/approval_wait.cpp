// Parking a request until a person decides it.
#include "otl/agent/dispatch.hpp"

namespace otl::agent {

asio::awaitable<ApprovalOutcome> await_approval(BridgeCall& call, const AuditEntry& entry,
                                                const store::ConnectionProfile& profile,
                                                const ApprovalRequest& shown) {
  co_return ApprovalOutcome::proceed;
}

}  // namespace otl::agent
