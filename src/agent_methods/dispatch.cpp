// The request dispatcher: policy load, read-only gate, the method table, and the answers.
#include "otl/agent_methods/dispatch.hpp"

#include <utility>

#include "otl/agent_files/bridge_surface.hpp"
#include "otl/agent_methods/bridge_methods.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

// Takes a request to the body of its method and supplies the helpers the bodies answer and audit
// with. For each request the policy is loaded and the read-only rule applied before the method is
// looked up. This template then joins a parameter reader to a body, and checks at build time that
// the method's row names the same record type. A reader that fails has already answered, so the
// body is not entered. The After value travels back to the Dispatcher, which turns it into whether
// the connection stays open.
template <BridgeMethodId M, class P, std::optional<P> (*Read)(BridgeCall&),
          asio::awaitable<After> (*Body)(BridgeCall&, const P&)>
asio::awaitable<After> decoded(BridgeCall& call) {
  static_assert(bridge_method(M).params == params_record_of<P>, "the method's row names another record");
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
  // Hosts the policy does not allow are left out of the list without an error, so the client sees
  // only those it may use.
  auto allowed = filter_allowed_hosts(std::move(*hosts), call.policy);
  AuditEntry entry = new_audit_entry(call.method(), call.id());
  audit_mark_allowed(entry, "listed");
  co_await audit(call, std::move(entry));
  send_bridge_result(*call.queue, call.id(), json::Json{{"hosts", summarize_saved_hosts(allowed)}});
  co_return After::keep_open;
}

// The body of each row of kBridgeMethods; the switch names every method, so a row without a
// body does not build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
asio::awaitable<After> run_method(const BridgeMethodRow& row, BridgeCall& call) {
  using enum BridgeMethodId;
  // The id is used twice per row: it picks the case and, as a template argument, lets decoded
  // check the row's parameter record.
  switch (row.id) {
    case ping: return run_ping(call);
    case hosts_list: return run_hosts_list(call);
    case ssh_exec: return decoded<ssh_exec, ExecParams, read_exec_params, run_ssh_exec>(call);
    case net_open: return decoded<net_open, NetOpenParams, read_net_open_params, run_net_open>(call);
    case task_run: return decoded<task_run, TaskRunParams, read_task_run_params, run_task_run>(call);
    case agent_run: return decoded<agent_run, AgentRunParams, read_agent_run_params, run_agent_run>(call);
    case task_status: return decoded<task_status, TaskIdParams, read_task_id_params, run_task_status>(call);
    case task_logs: return decoded<task_logs, TaskLogsParams, read_task_logs_params, run_task_logs>(call);
    case task_cancel: return decoded<task_cancel, TaskIdParams, read_task_id_params, run_task_cancel>(call);
    case task_retry: return decoded<task_retry, TaskIdParams, read_task_id_params, run_task_retry>(call);
  }
  return run_ping(call);  // unreachable: the switch names every id
}
#pragma GCC diagnostic pop

template <class P>
std::optional<P> read_params(BridgeCall& call) {
  auto decoded_params = decode_params<P>(call.request.params);
  // On success the record is moved out; otherwise the validation error is sent here, and the empty
  // result tells the caller to stop.
  if (decoded_params) return std::move(*decoded_params);
  send_bridge_error(*call.queue, call.id(), "validation", invalid_params_message(call.method(), decoded_params.error()));
  return std::nullopt;
}

// The read-only refusal's line names what it can of the request without decoding it.
AuditEntry read_only_entry(const BridgeCall& call) {
  AuditEntry entry = new_audit_entry(call.method(), call.id());
  const auto& params = call.request.params;
  if (params.is_object()) {
    // The type is tested first because get_ref throws on a value that is not a string. These
    // parameters are still undecoded, so any shape is possible.
    if (auto it = params.find("host"); it != params.end() && it->is_string()) {
      audit_set_host(entry, it->get_ref<const std::string&>());
    }
  }
  // The task id is recorded only for methods whose row says they name a task, and only if one can
  // be read.
  if (const BridgeMethodRow* row = find_bridge_method(call.method()); row && row->names_task) {
    if (auto task = read_id_param(params)) audit_set_task(entry, *task);
  }
  return entry;
}

class Dispatcher final : public BridgeDispatcher {
 public:
  explicit Dispatcher(BridgeMethodsContext context)
      : methods_(std::make_shared<const BridgeMethodsContext>(std::move(context))) {}

  // The request is moved out of the input, so the caller must not use it afterwards. The call
  // object lives in this frame for the whole request, which is why bodies may take it by
  // reference. True means the connection can serve another request.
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
  // The policy is read again for each request, on the blocking pool, so an edit takes effect with
  // the next request.
  auto load = [data_dir] { return load_agent_policy(data_dir); };
  auto policy = co_await runtime().run_blocking(std::move(load));
  if (!policy) {
    // No policy is known, so no audit switch applies: the refusal is always recorded.
    AuditEntry entry = new_audit_entry(call.method(), call.id());
    audit_mark_denied(entry, "policy_error");
    // This appends directly instead of calling audit(), which would consult a policy that has not
    // been loaded.
    auto append = [data_dir, entry] { append_audit_entry(data_dir, entry); };
    co_await runtime().run_blocking(std::move(append));
    send_bridge_error(*call.queue, call.id(), "policy_error",
                      policy_unusable_message(agent_policy_path(data_dir), policy.error()));
    co_return After::keep_open;
  }
  // The policy must be in the call before the steps below, since the read-only check, the audit
  // switch and the bodies read it from there.
  call.policy = std::move(*policy);

  // The gate stands before lookup and decoding, so a refused method gets this answer even when its
  // parameters are malformed.
  if (auto refusal = check_read_only(call.policy, call.method())) {
    AuditEntry entry = read_only_entry(call);
    audit_mark_denied(entry, refusal->reason);
    co_await audit(call, std::move(entry));
    send_bridge_error_info(*call.queue, call.id(), *refusal);
    co_return After::keep_open;
  }

  if (const BridgeMethodRow* row = find_bridge_method(call.method())) co_return co_await run_method(*row, call);
  // An unknown name is answered without an audit line.
  send_bridge_error(*call.queue, call.id(), "invalid_method", "Unknown method: " + call.method());
  co_return After::keep_open;
}

// The texts are copied into the event, so callers may pass temporaries.
void send_bridge_error(EventQueue& queue, std::string_view id, std::string_view code, std::string_view message) {
  write_bridge_event(queue, Envelope{std::string(id), event::Error{std::string(code), std::string(message)}});
}

void send_bridge_error_info(EventQueue& queue, std::string_view id, const PolicyRefusal& refusal) {
  send_bridge_error(queue, id, refusal.code, refusal.message);
}

void send_bridge_result(EventQueue& queue, std::string_view id, json::Json data) {
  write_bridge_event(queue, Envelope{std::string(id), event::Result{std::move(data)}});
}

// Unlike send_bridge_error, this takes no code: bridge_error_of derives it from the failure text.
void send_bridge_failure(EventQueue& queue, std::string_view id, std::string_view text) {
  write_bridge_event(queue, Envelope{std::string(id), bridge_error_of(text)});
}

void send_bridge_notice(EventQueue& queue, std::string_view id, std::string_view message) {
  write_bridge_event(queue, Envelope{std::string(id), event::Notice{std::string(message)}});
}

// These thin wrappers give each record type a plain function that can be passed as decoded's Read
// argument.
std::optional<ExecParams> read_exec_params(BridgeCall& call) { return read_params<ExecParams>(call); }
std::optional<NetOpenParams> read_net_open_params(BridgeCall& call) { return read_params<NetOpenParams>(call); }
std::optional<TaskRunParams> read_task_run_params(BridgeCall& call) { return read_params<TaskRunParams>(call); }
std::optional<AgentRunParams> read_agent_run_params(BridgeCall& call) { return read_params<AgentRunParams>(call); }
std::optional<TaskIdParams> read_task_id_params(BridgeCall& call) { return read_params<TaskIdParams>(call); }
std::optional<TaskLogsParams> read_task_logs_params(BridgeCall& call) { return read_params<TaskLogsParams>(call); }

// Does nothing when the policy turns auditing off. Otherwise it returns after the append has run
// on the pool, so a caller that awaits it before answering keeps the order of line first, answer
// second.
asio::awaitable<void> audit(BridgeCall& call, AuditEntry entry) {
  if (!call.policy.audit) co_return;
  auto append = [data_dir = call.data_dir(), entry = std::move(entry)] { append_audit_entry(data_dir, entry); };
  co_await runtime().run_blocking(std::move(append));
}

}  // namespace otl::agent
