// The request dispatcher: policy load, read-only gate, the method table, and the answers.
#include "otl/agent_methods/dispatch.hpp"

#include <array>
#include <utility>

#include "otl/agent_methods/bridge_methods.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

using Handler = asio::awaitable<After> (*)(BridgeCall&);

template <class P, std::optional<P> (*Read)(BridgeCall&), asio::awaitable<After> (*Body)(BridgeCall&, const P&)>
asio::awaitable<After> decoded(BridgeCall& call) {
  auto params = Read(call);
  if (!params) co_return After::keep_open;
  co_return co_await Body(call, *params);
}

asio::awaitable<After> run_ping(BridgeCall& call) {
  send_bridge_result(*call.queue, call.id(), json::Json{{"ok", true}});
  co_return After::keep_open;
}

asio::awaitable<After> run_hosts_list(BridgeCall& call) {
  auto hosts = co_await list_saved_hosts(call.methods->state->config_store);
  if (!hosts) {
    send_bridge_failure(*call.queue, call.id(), hosts.error());
    co_return After::keep_open;
  }
  auto allowed = filter_allowed_hosts(std::move(*hosts), call.policy);
  AuditEntry entry = new_audit_entry(call.method(), call.id());
  audit_mark_allowed(entry, "listed");
  co_await audit(call, std::move(entry));
  send_bridge_result(*call.queue, call.id(), json::Json{{"hosts", summarize_saved_hosts(allowed)}});
  co_return After::keep_open;
}

struct MethodRow {
  std::string_view name;
  Handler run;
};

// Compared byte for byte; a name outside the table is an unknown method. Whether a method
// writes (and so is refused in read-only mode) is is_write_method's.
const std::array<MethodRow, 10> kMethods = {{
    {"ping", run_ping},
    {"hosts.list", run_hosts_list},
    {"ssh.exec", decoded<ExecParams, read_exec_params, run_ssh_exec>},
    {"net.open", decoded<NetOpenParams, read_net_open_params, run_net_open>},
    {"task.run", decoded<TaskRunParams, read_task_run_params, run_task_run>},
    {"agent.run", decoded<AgentRunParams, read_agent_run_params, run_agent_run>},
    {"task.status", decoded<TaskIdParams, read_task_id_params, run_task_status>},
    {"task.logs", decoded<TaskLogsParams, read_task_logs_params, run_task_logs>},
    {"task.cancel", decoded<TaskIdParams, read_task_id_params, run_task_cancel>},
    {"task.retry", decoded<TaskIdParams, read_task_id_params, run_task_retry>},
}};

template <class P>
std::optional<P> read_params(BridgeCall& call) {
  auto decoded_params = decode_params<P>(call.request.params);
  if (decoded_params) return std::move(*decoded_params);
  send_bridge_error(*call.queue, call.id(), "validation", invalid_params_message(call.method(), decoded_params.error()));
  return std::nullopt;
}

// The read-only refusal's line names what it can of the request without decoding it.
AuditEntry read_only_entry(const BridgeCall& call) {
  AuditEntry entry = new_audit_entry(call.method(), call.id());
  const auto& params = call.request.params;
  if (params.is_object()) {
    if (auto it = params.find("host"); it != params.end() && it->is_string()) {
      audit_set_host(entry, it->get_ref<const std::string&>());
    }
  }
  if (call.method() == "task.retry" || call.method() == "task.cancel") {
    if (auto task = read_id_param(params)) audit_set_task(entry, *task);
  }
  return entry;
}

class Dispatcher final : public BridgeDispatcher {
 public:
  explicit Dispatcher(BridgeMethodsContext context)
      : methods_(std::make_shared<const BridgeMethodsContext>(std::move(context))) {}

  asio::awaitable<bool> dispatch(DispatchInput* input) override {
    BridgeCall call;
    call.request = std::move(input->request);
    call.bridge = input->context;
    call.queue = input->queue;
    call.reader = input->reader;
    call.methods = methods_;
    const After after = co_await dispatch_bridge_request(call);
    co_return after == After::keep_open;
  }

 private:
  std::shared_ptr<const BridgeMethodsContext> methods_;
};

}  // namespace

std::shared_ptr<BridgeDispatcher> make_bridge_dispatcher(BridgeMethodsContext context) {
  return std::make_shared<Dispatcher>(std::move(context));
}

asio::awaitable<After> dispatch_bridge_request(BridgeCall& call) {
  const std::filesystem::path data_dir = call.data_dir();
  auto load = [data_dir] { return load_agent_policy(data_dir); };
  auto policy = co_await runtime().run_blocking(std::move(load));
  if (!policy) {
    // No policy is known, so no audit switch applies: the refusal is always recorded.
    AuditEntry entry = new_audit_entry(call.method(), call.id());
    audit_mark_denied(entry, "policy_error");
    auto append = [data_dir, entry] { append_audit_entry(data_dir, entry); };
    co_await runtime().run_blocking(std::move(append));
    send_bridge_error(*call.queue, call.id(), "policy_error",
                      policy_unusable_message(agent_policy_path(data_dir), policy.error()));
    co_return After::keep_open;
  }
  call.policy = std::move(*policy);

  if (auto refusal = check_read_only(call.policy, call.method())) {
    AuditEntry entry = read_only_entry(call);
    audit_mark_denied(entry, refusal->reason);
    co_await audit(call, std::move(entry));
    send_bridge_error_info(*call.queue, call.id(), *refusal);
    co_return After::keep_open;
  }

  for (const auto& row : kMethods) {
    if (row.name == call.method()) co_return co_await row.run(call);
  }
  send_bridge_error(*call.queue, call.id(), "invalid_method", "Unknown method: " + call.method());
  co_return After::keep_open;
}

void send_bridge_error(EventQueue& queue, std::string_view id, std::string_view code, std::string_view message) {
  write_bridge_event(queue, Envelope{std::string(id), event::Error{std::string(code), std::string(message)}});
}

void send_bridge_error_info(EventQueue& queue, std::string_view id, const PolicyRefusal& refusal) {
  send_bridge_error(queue, id, refusal.code, refusal.message);
}

void send_bridge_result(EventQueue& queue, std::string_view id, json::Json data) {
  write_bridge_event(queue, Envelope{std::string(id), event::Result{std::move(data)}});
}

void send_bridge_failure(EventQueue& queue, std::string_view id, std::string_view text) {
  write_bridge_event(queue, Envelope{std::string(id), bridge_error_of(text)});
}

void send_bridge_notice(EventQueue& queue, std::string_view id, std::string_view message) {
  write_bridge_event(queue, Envelope{std::string(id), event::Notice{std::string(message)}});
}

std::optional<ExecParams> read_exec_params(BridgeCall& call) { return read_params<ExecParams>(call); }
std::optional<NetOpenParams> read_net_open_params(BridgeCall& call) { return read_params<NetOpenParams>(call); }
std::optional<TaskRunParams> read_task_run_params(BridgeCall& call) { return read_params<TaskRunParams>(call); }
std::optional<AgentRunParams> read_agent_run_params(BridgeCall& call) { return read_params<AgentRunParams>(call); }
std::optional<TaskIdParams> read_task_id_params(BridgeCall& call) { return read_params<TaskIdParams>(call); }
std::optional<TaskLogsParams> read_task_logs_params(BridgeCall& call) { return read_params<TaskLogsParams>(call); }

asio::awaitable<void> audit(BridgeCall& call, AuditEntry entry) {
  if (!call.policy.audit) co_return;
  auto append = [data_dir = call.data_dir(), entry = std::move(entry)] { append_audit_entry(data_dir, entry); };
  co_await runtime().run_blocking(std::move(append));
}

}  // namespace otl::agent
