// The checks of a `tools/call` before the bridge is contacted: the name, the arguments object,
// the exec gate and each tool's argument readers, in the order the tools read them.
#include <cstdint>
#include <set>
#include <string>

#include "otl/core/text.hpp"
#include "otl/mcp/tools.hpp"

namespace otl::mcp {
namespace {

const std::set<std::string, std::less<>> kExecTools = {"otl_ssh_exec",  "otl_net_open",    "otl_task_run",
                                                       "otl_agent_run", "otl_task_cancel", "otl_task_retry"};

std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

const json::Json* member(const json::Json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A string whose trimmed form is not empty, used untrimmed.
Result<std::string> require_string_arg(const json::Json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (!v || !v->is_string()) return err("missing required string argument " + ticked(key));
  const auto& s = v->get_ref<const std::string&>();
  if (blank(s)) return err(ticked(key) + " must not be empty");
  return s;
}

// Absent, null or a string; a blank string counts as absent.
Result<std::optional<std::string>> optional_string_arg(const json::Json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return err(ticked(key) + " must be a string");
  const auto& s = v->get_ref<const std::string&>();
  if (blank(s)) return std::optional<std::string>{};
  return std::optional<std::string>(s);
}

// Absent, null or blank is absent; otherwise one of the words, compared exactly.
Result<std::optional<std::string>> enum_arg(const json::Json& args, std::string_view key,
                                            std::initializer_list<std::string_view> words, std::string_view listed) {
  const auto* v = member(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return err(ticked(key) + " must be a string");
  const auto& s = v->get_ref<const std::string&>();
  if (blank(s)) return std::optional<std::string>{};
  for (auto w : words) {
    if (s == w) return std::optional<std::string>(s);
  }
  return err(ticked(key) + " must be " + std::string(listed) + ", got " + ticked(s));
}

Result<std::optional<std::string>> parse_sandbox_arg(const json::Json& args) {
  return enum_arg(args, "sandbox", {"read-only", "workspace-write"}, "read-only or workspace-write");
}
Result<std::optional<std::string>> parse_shell_arg(const json::Json& args) {
  return enum_arg(args, "shell", {"posix", "cmd", "powershell"}, "posix, cmd or powershell");
}

Result<std::string> parse_agent_arg(const json::Json& args) {
  const auto* v = member(args, "agent");
  if (!v || !v->is_string()) return err("missing required string argument `agent`");
  const auto& s = v->get_ref<const std::string&>();
  if (blank(s)) return err("`agent` must not be empty");
  if (s == "pi" || s == "codex" || s == "custom") return s;
  return err("`agent` must be pi, codex or custom, got " + ticked(s));
}

// Absent, null, or a JSON integer from 0 up.
Result<std::optional<std::uint64_t>> non_negative_int_arg(const json::Json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  }
  return err(ticked(key) + " must be a non-negative integer");
}

template <class T>
json::Json or_null(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

// The prompt's two bounds: its bytes, and its bytes once JSON-escaped (the request line's cap).
Result<void> check_prompt_size(const std::string& prompt) {
  if (prompt.size() > kPromptBytes) {
    return err("`prompt` is " + std::to_string(prompt.size()) + " bytes; an agent prompt accepts at most " +
               std::to_string(kPromptBytes) + " bytes (48 KiB)");
  }
  const std::size_t escaped = json::Json(prompt).dump().size() - 2;
  if (escaped > kPromptBytes) {
    return err("`prompt` needs " + std::to_string(escaped) + " bytes once JSON-escaped; an agent prompt accepts at most " +
               std::to_string(kPromptBytes) + " bytes (remove quotes, backslashes or control characters)");
  }
  return ok();
}


Result<ToolRequest> read_tool_arguments(const std::string& name, const json::Json& args) {
  ToolRequest r{name, {}, json::Json::object()};
  auto task_id_request = [&](const char* method) -> Result<ToolRequest> {
    OTL_ASSIGN(std::string id, require_string_arg(args, "taskId"));
    r.method = method;
    r.params["id"] = id;
    return r;
  };
  if (name == "otl_hosts_list") {
    r.method = "hosts.list";
    return r;
  }
  if (name == "otl_ssh_exec") {
    OTL_ASSIGN(std::string host, require_string_arg(args, "host"));
    OTL_ASSIGN(std::string command, require_string_arg(args, "command"));
    OTL_ASSIGN(auto timeout, non_negative_int_arg(args, "timeoutSec"));
    r.method = "ssh.exec";
    r.params = {{"command", command}, {"host", host}, {"timeoutSec", or_null(timeout)}};
    return r;
  }
  if (name == "otl_net_open") {
    OTL_ASSIGN(std::string host, require_string_arg(args, "host"));
    OTL_ASSIGN(std::string dest, require_string_arg(args, "dest"));
    OTL_ASSIGN(auto ttl, non_negative_int_arg(args, "ttlSec"));
    r.method = "net.open";
    r.params = {{"dest", dest}, {"host", host}};
    if (ttl) r.params["ttlSec"] = *ttl;
    return r;
  }
  if (name == "otl_task_run") {
    OTL_ASSIGN(std::string host, require_string_arg(args, "host"));
    OTL_ASSIGN(std::string command, require_string_arg(args, "command"));
    OTL_ASSIGN(auto cwd, optional_string_arg(args, "cwd"));
    OTL_ASSIGN(auto shell, parse_shell_arg(args));
    OTL_ASSIGN(auto timeout, non_negative_int_arg(args, "timeoutSec"));
    r.method = "task.run";
    r.params = {{"command", command},  {"cwd", or_null(cwd)}, {"host", host},
                {"shell", or_null(shell)}, {"timeoutSec", or_null(timeout)}};
    return r;
  }
  if (name == "otl_agent_run") {
    OTL_ASSIGN(std::string host, require_string_arg(args, "host"));
    OTL_ASSIGN(std::string agent, parse_agent_arg(args));
    OTL_ASSIGN(std::string prompt, require_string_arg(args, "prompt"));
    OTL_TRY(check_prompt_size(prompt));
    OTL_ASSIGN(auto cwd, optional_string_arg(args, "cwd"));
    OTL_ASSIGN(auto model, optional_string_arg(args, "model"));
    OTL_ASSIGN(auto sandbox, parse_sandbox_arg(args));
    OTL_ASSIGN(auto shell, parse_shell_arg(args));
    OTL_ASSIGN(auto custom, optional_string_arg(args, "customCommand"));
    if (agent == "custom" && !custom) return err("`customCommand` is required when `agent` is custom");
    if (agent != "custom" && custom) {
      return err("`customCommand` is only valid when `agent` is custom; pi and codex run their own command");
    }
    OTL_ASSIGN(auto timeout, non_negative_int_arg(args, "timeoutSec"));
    r.method = "agent.run";
    r.params = {{"agent", agent},         {"customCommand", or_null(custom)}, {"cwd", or_null(cwd)},
                {"host", host},           {"model", or_null(model)},          {"prompt", prompt},
                {"sandbox", or_null(sandbox)}, {"shell", or_null(shell)},     {"timeoutSec", or_null(timeout)}};
    return r;
  }
  if (name == "otl_task_status") return task_id_request("task.status");
  if (name == "otl_task_logs") return task_id_request("task.logs");
  if (name == "otl_task_cancel") return task_id_request("task.cancel");
  if (name == "otl_task_retry") return task_id_request("task.retry");
  return err("unknown tool " + ticked(name));
}

}  // namespace

CheckedCall check_tool_call(const json::Json& params, bool allow_exec) {
  const json::Json* name = params.is_object() ? member(params, "name") : nullptr;
  if (!name || !name->is_string()) return ProtocolRefusal{"Invalid params: tools/call requires a `name` string"};
  const json::Json* given = member(params, "arguments");
  json::Json args = json::Json::object();
  if (given && given->is_object()) args = *given;
  else if (given && !given->is_null()) return ProtocolRefusal{"Invalid params: `arguments` must be an object"};
  const auto& tool = name->get_ref<const std::string&>();
  if (!allow_exec && kExecTools.contains(tool)) {
    return ToolOutput{std::string(kServerName) + ": " + ticked(tool) +
                          " is disabled because the server was started without --allow-exec. Restart otl-mcp with "
                          "--allow-exec to run commands that change a remote host.",
                      true};
  }
  auto request = read_tool_arguments(tool, args);
  if (!request) return ProtocolRefusal{"Invalid params: " + request.error()};
  return std::move(*request);
}

}  // namespace otl::mcp
