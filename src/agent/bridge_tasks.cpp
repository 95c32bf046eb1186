// The task methods: task.run, task.status, task.logs, task.cancel, task.retry.
#include "otl/agent/bridge_methods.hpp"

namespace otl::agent {

// These coroutines suspend nowhere and leave params unread; the After they return is whatever
// method_not_available() makes of the call. The body starts only when awaited, so call, taken by
// reference, has to live until then.
asio::awaitable<After> run_task_run(BridgeCall& call, const TaskRunParams& params) {
  co_return method_not_available(call);
}

asio::awaitable<After> run_task_status(BridgeCall& call, const TaskIdParams& params) {
  co_return method_not_available(call);
}

asio::awaitable<After> run_task_logs(BridgeCall& call, const TaskLogsParams& params) {
  co_return method_not_available(call);
}

asio::awaitable<After> run_task_cancel(BridgeCall& call, const TaskIdParams& params) {
  co_return method_not_available(call);
}

asio::awaitable<After> run_task_retry(BridgeCall& call, const TaskIdParams& params) {
  co_return method_not_available(call);
}

}  // namespace otl::agent
