// The MCP tools' rows: catalogue entries, the bridge method each calls, and how their
// arguments are read. The descriptions are written for the agent that calls the tool; each
// is one line.
#include "otl/agent_files/bridge_surface.hpp"

#include <array>
#include <string>

#include "otl/core/text.hpp"

namespace otl::agent {
namespace {

// A row's `choices` feeds two places: the schema's `enum`, and the match in `read_arg`, whose
// refusal lists the words in this order. Adding a word here therefore changes what is advertised,
// accepted and reported together.
constexpr std::array<std::string_view, 3> kShells = {"posix", "cmd", "powershell"};
constexpr std::array<std::string_view, 3> kAgents = {"pi", "codex", "custom"};
constexpr std::array<std::string_view, 2> kSandboxes = {"read-only", "workspace-write"};

// The two leading names differ in purpose: the first is the key the agent sends and sees in
// refusals, the second is the key placed in the bridge request. After the description come the
// rule, the allowed words, the schema minimum, the schema maximum length and an extra check. The
// minimum of 0 is for the schema; `read_arg` refuses negatives by itself for every `count` row.
const std::array<ToolProperty, 3> kSshExecArgs = {{
    {"host", "host", "string", "Saved host id or name.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"command", "command", "string", "Command text handed to the remote shell verbatim; not split or re-quoted.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"timeoutSec", "timeoutSec", "integer", "Wall-clock limit in seconds; 0 means no limit, omitted uses the app default (300).",
     ArgRule::count, {}, 0, std::nullopt, ArgCheck::none},
}};

// The row of this tool sets `sends_absent` to false, so an omitted `ttlSec` leaves no key in the
// request. An explicit 0 is a value, not an absence, and is still sent as 0.
const std::array<ToolProperty, 3> kNetOpenArgs = {{
    {"host", "host", "string", "Saved host id or name.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"dest", "dest", "string", "host:port reached from the remote side of the connection.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"ttlSec", "ttlSec", "integer", "Close the forward after this many seconds. Omitted or 0 leaves the default to the bridge (600s, or the policy's maxTtlSec); a TTL above the policy maximum is refused.",
     ArgRule::count, {}, 0, std::nullopt, ArgCheck::none},
}};

// `cwd` and `shell` are read independently: a `shell` without a `cwd` is accepted and forwarded,
// and a blank one of either counts as omitted.
const std::array<ToolProperty, 5> kTaskRunArgs = {{
    {"host", "host", "string", "Saved host id or name.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"command", "command", "string", "Command text handed to the remote shell verbatim.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"cwd", "cwd", "string", "Remote directory the command runs from.",
     ArgRule::optional_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"shell", "shell", "string", "Shell that runs the cwd prefix: posix (default), cmd or powershell for a Windows remote.",
     ArgRule::optional_text, kShells, std::nullopt, std::nullopt, ArgCheck::none},
    {"timeoutSec", "timeoutSec", "integer", "Wall-clock limit in seconds; 0 means no limit, omitted uses the app default (300).",
     ArgRule::count, {}, 0, std::nullopt, ArgCheck::none},
}};

// Row order matters here. `agent` must stand before `customCommand`, because
// `check_custom_command` looks up the agent among the parameters already read. `prompt` must stay
// `required_text`, because its size check takes the value as a string and a null would not be one.
const std::array<ToolProperty, 9> kAgentRunArgs = {{
    {"host", "host", "string", "Saved host id or name the agent runs on.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"agent", "agent", "string", "Agent to dispatch: pi, codex or custom (a command you name).",
     ArgRule::required_text, kAgents, std::nullopt, std::nullopt, ArgCheck::none},
    {"prompt", "prompt", "string", "Prompt handed to the remote agent, at most 12288 characters. The bridge validates UTF-8 bytes (49152) and JSON-escapes the text on the wire, so a prompt made of multi-byte characters may be refused below that character count; a prompt whose escaped form would exceed 49152 bytes is refused too.",
     ArgRule::required_text, {}, std::nullopt, 12288, ArgCheck::prompt_size},
    {"cwd", "cwd", "string", "Remote directory the agent runs from.",
     ArgRule::optional_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"model", "model", "string", "Optional model name for the remote agent.",
     ArgRule::optional_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
    {"sandbox", "sandbox", "string", "Sandbox level forwarded to the agent; omitted uses the bridge default (workspace-write), as `otl agent run` does.",
     ArgRule::optional_text, kSandboxes, std::nullopt, std::nullopt, ArgCheck::none},
    {"shell", "shell", "string", "Shell that runs the cwd prefix: posix (default), cmd or powershell for a Windows remote.",
     ArgRule::optional_text, kShells, std::nullopt, std::nullopt, ArgCheck::none},
    {"customCommand", "customCommand", "string", "Command the remote host runs for agent custom; required with custom, refused for pi and codex. It reads the uploaded prompt from OTL_AGENT_PROMPT_FILE: $OTL_AGENT_PROMPT_FILE for shell posix, $env:OTL_AGENT_PROMPT_FILE for powershell, and \"%OTL_AGENT_PROMPT_FILE%\" for cmd, whose path is substituted into the command that runs; a wrapper .bat also sees the variable but needs `call` or `cmd /c` to return. With a cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, so a failed cd ends the script before the command and the command is not wrapped in a `( ... )` group.",
     ArgRule::optional_text, {}, std::nullopt, std::nullopt, ArgCheck::custom_command_with_agent},
    {"timeoutSec", "timeoutSec", "integer", "Wall-clock limit in seconds; 0 means no limit, omitted uses the app default (300).",
     ArgRule::count, {}, 0, std::nullopt, ArgCheck::none},
}};

// The agent says `taskId` while the bridge method takes `id`. A call with {"taskId": "t1"} becomes
// the parameters {"id": "t1"}, and a refusal still speaks of `taskId`, the name its caller knows.
// The other three task tables below use the same mapping.
const std::array<ToolProperty, 1> kTaskStatusArgs = {{
    {"taskId", "id", "string", "Task id returned by otl_task_run.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
}};

const std::array<ToolProperty, 1> kTaskLogsArgs = {{
    {"taskId", "id", "string", "Task id returned by otl_task_run.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
}};

const std::array<ToolProperty, 1> kTaskCancelArgs = {{
    {"taskId", "id", "string", "Task id returned by otl_task_run or otl_agent_run.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
}};

const std::array<ToolProperty, 1> kTaskRetryArgs = {{
    {"taskId", "id", "string", "Task id of a finished ordinary task, as returned by otl_task_run.",
     ArgRule::required_text, {}, std::nullopt, std::nullopt, ArgCheck::none},
}};

// The three unlabelled flags become the annotations `readOnlyHint`, `destructiveHint` and
// `openWorldHint`, in that order; `otl_net_open`, for instance, is not read-only, not destructive,
// but open-world. Two things must be kept in step by hand: `has_required` with the presence of a
// `required_text` row in the argument table, and `needs_exec` with the closing sentence of the
// description about --allow-exec. The argument tables are referred to, not repeated, so they have
// to be declared above this one.
const std::array<McpToolRow, 9> kTools = {{
    {"otl_hosts_list", "hosts.list", true, false, false, /*needs_exec*/ false, /*has_required*/ false, /*sends_absent*/ true,
     "List the saved SSH hosts of the running Ostrel app. Read-only: returns id, name, address, username, auth type, host-key policy and credential presence flags; passwords, passphrases and key material are never exposed.",
     {}},
    {"otl_ssh_exec", "ssh.exec", false, true, true, /*needs_exec*/ true, /*has_required*/ true, /*sends_absent*/ true,
     "Run one command on a saved host through the app's existing SSH session and credentials, and wait for it to finish. The command text reaches the remote shell verbatim (pipes, redirects and quoting work as typed). stdout/stderr are captured up to 1 MiB each; longer output is flagged with stdoutTruncated/stderrTruncated. A non-zero exitCode is still a successful tool result: check exitCode (a timeout reports timedOut and no exit code; the app's 8 MiB output budget ends the call as an error that still keeps the captured output). Requires otl-mcp to be started with --allow-exec.",
     kSshExecArgs},
    {"otl_net_open", "net.open", false, false, true, /*needs_exec*/ true, /*has_required*/ true, /*sends_absent*/ false,
     "Open a loopback -L forward through a saved host and return its 127.0.0.1 endpoint. The forward lives in the app (and stays open) until its TTL expires, the SSH session or the forward row is closed, or otl-mcp exits. When ttlSec is omitted (or 0) the bridge applies its default of 600 seconds, or the policy's maxTtlSec when that is set; a policy may also refuse an explicit TTL that is longer than its maximum. This otl-mcp process holds at most 4 forwards at once, so let one expire (or restart otl-mcp) before opening more. Requires otl-mcp to be started with --allow-exec.",
     kNetOpenArgs},
    {"otl_task_run", "task.run", false, true, true, /*needs_exec*/ true, /*has_required*/ true, /*sends_absent*/ true,
     "Start a persistent task on a saved host and return immediately with its task id and status. Poll otl_task_status for progress and otl_task_logs for the output; this call does not wait for the command and does not return its stdout/stderr. The task keeps running in the app after the call returns (and after otl-mcp exits), so the record and logs stay reachable. Requires otl-mcp to be started with --allow-exec.",
     kTaskRunArgs},
    {"otl_agent_run", "agent.run", false, true, true, /*needs_exec*/ true, /*has_required*/ true, /*sends_absent*/ true,
     "Dispatch an Agent task to a saved host and return immediately with its task id and status. The prompt is handed to the remote agent there: agent pi or codex run their own command, agent custom runs the command given in customCommand (required for custom, refused for pi/codex). This is remote dispatch, not a local agent: a local Pi/Codex session uses this tool to hand work to a remote host. Poll otl_task_status for progress and otl_task_logs for the output; this call does not wait for the run and does not return its stdout/stderr. A policy in ask mode parks the dispatch until a human answers it in the app's Approvals panel (approvalTimeoutSec, default 300s), so the call can block before the task exists; otl-mcp has no command to approve its own request, and the approver sees the agent, host, a bounded prompt preview, then cwd, model and sandbox because the bridge writes that summary as the pending request's display text. The prompt is at most 49152 UTF-8 bytes, and at most 49152 bytes once JSON-escaped: the schema states the raw bound as 12288 characters because JSON Schema counts characters while the bridge validates bytes, and an escape-heavy prompt is refused locally instead of being sent as a request line the bridge answers with bad_request and closes. pi reads a message whose first token starts with `@` as a file reference, so avoid a leading `@` in the prompt or prefix it with a space. The policy gates only whether the dispatch may start: the remote agent's own behaviour on that host is outside it, and customCommand is exactly a command line run on the remote host as given; it reads the uploaded prompt from OTL_AGENT_PROMPT_FILE ($OTL_AGENT_PROMPT_FILE for shell posix, $env:OTL_AGENT_PROMPT_FILE for powershell, \"%OTL_AGENT_PROMPT_FILE%\" for cmd, where the path is substituted into the command that runs; a wrapper .bat also sees the variable but needs `call` or `cmd /c` to return). With a cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, so a failed cd ends the script before the command and the command is not wrapped in a `( ... )` group. Sandbox read-only or workspace-write, forwarded to agents that support a level; codex always runs `codex exec --sandbox <level> --skip-git-repo-check`, where that flag only skips codex's trusted-directory/git-repo check (so a plain home directory works) and does not weaken the sandbox. A policy may also refuse the dispatch. Requires otl-mcp to be started with --allow-exec.",
     kAgentRunArgs},
    {"otl_task_status", "task.status", true, false, false, /*needs_exec*/ false, /*has_required*/ true, /*sends_absent*/ true,
     "Read one persisted task record: status (running, succeeded, failed, timeout, error, interrupted), exit code, timing and log paths. Read-only.",
     kTaskStatusArgs},
    {"otl_task_logs", "task.logs", true, false, false, /*needs_exec*/ false, /*has_required*/ true, /*sends_absent*/ true,
     "Read the combined stdout+stderr log of one persisted task. At most 1 MiB is returned; a longer log ends with an explicit truncation marker. Read-only.",
     kTaskLogsArgs},
    {"otl_task_cancel", "task.cancel", false, true, true, /*needs_exec*/ true, /*has_required*/ true, /*sends_absent*/ true,
     "Stop a task that is still running in the app's agent bridge and return at once with its id and status (cancel_requested). The task then closes its SSH channel and its record ends as cancelled with no exit code; the log written so far is kept. Only a task actively running in that bridge process can be stopped: a task that already finished, or a running record left by a bridge that is gone, fails with code task_not_running, and an unknown id fails with not_found. Stopping is best effort by closing the channel (no process-tree kill), and it is never parked for approval, even in the app's ask mode, because a stop must not wait for a person. Requires otl-mcp to be started with --allow-exec.",
     kTaskCancelArgs},
    {"otl_task_retry", "task.retry", false, true, true, /*needs_exec*/ true, /*has_required*/ true, /*sends_absent*/ true,
     "Re-run one finished ordinary task from its own record and return immediately with the new task id and status. Only a plain task that ended failed, cancelled, timeout, error or interrupted can be retried: a running or succeeded task and an unknown id are refused, and an agent task is never retried from its record because its prompt was not persisted (re-enter it with otl_agent_run). A retry is not a policy bypass: the original record's host and command go through the same host and command rules, the same ask-mode approval and the same audit trail as the first run. The new task gets a fresh id and carries retryOf pointing at the original, which is left exactly as it was; poll otl_task_status for progress and otl_task_logs for the output, because this call does not wait for the command. Requires otl-mcp to be started with --allow-exec.",
     kTaskRetryArgs},
}};

// The view is turned into a string first because a string literal and a `string_view` cannot be
// joined with `+`.
std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// Text made only of whitespace counts as blank. The trimmed form is used for this test alone;
// `read_arg` passes on the text as it came.
bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// "a or b", "a, b or c": how a refusal lists the allowed words.
std::string listed(std::span<const std::string_view> words) {
  // The separator goes before each word but the first, and the last word gets " or ". With three
  // words, i = 1 adds ", " and i = 2 adds " or ", giving "posix, cmd or powershell". A single word
  // comes out bare, and an empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The conditional is evaluated before `+=`, so the comparison picks the separator and is not
    // itself appended.
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

// Returns a pointer into `args`, so it is good only while `args` lives unchanged. Null means the
// key is missing; a key holding JSON null gives a non-null pointer, which is why callers test for
// both. If `args` is not an object, `find` yields the end iterator and the argument reads as
// missing.
const json::Json* member(const json::Json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// One argument by its rule; an absent optional value is null.
Result<json::Json> read_arg(const json::Json& args, const ToolProperty& p) {
  const auto* v = member(args, p.name);
  // For a count, a missing key and an explicit null both mean omitted, while 0 is kept as a real
  // value. That difference matters for `timeoutSec`, where 0 asks for no limit and omission asks
  // for the default.
  if (p.rule == ArgRule::count) {
    if (!v || v->is_null()) return json::Json(nullptr);
    // The unsigned test comes first because `is_number_integer` is also true for unsigned values.
    // Reading 9223372036854775808 as `int64_t` would turn it negative, and a valid count would be
    // refused.
    if (v->is_number_unsigned()) return json::Json(v->get<std::uint64_t>());
    // Signed storage can still hold a valid count, for example when the JSON value was built from
    // a C++ `int`. It is converted so that accepted counts leave here as unsigned. -5, 30.0 and
    // "30" all fall through to the refusal.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      return json::Json(static_cast<std::uint64_t>(v->get<std::int64_t>()));
    }
    return err(ticked(p.name) + " must be a non-negative integer");
  }
  if (p.rule == ArgRule::required_text) {
    // A required argument that is null or of another type gets the same refusal as one that is
    // missing.
    if (!v || !v->is_string()) return err("missing required string argument " + ticked(p.name));
  } else {
    if (!v || v->is_null()) return json::Json(nullptr);
    if (!v->is_string()) return err(ticked(p.name) + " must be a string");
  }
  // The type checks above guarantee a string here; `get_ref` throws on any other type.
  const auto& s = v->get_ref<const std::string&>();
  // This runs before the choices are compared, so a `shell` of "  " is treated as omitted and is
  // not refused as an unknown word. The same text in `host` is an error.
  if (blank(s)) {
    if (p.rule == ArgRule::required_text) return err(ticked(p.name) + " must not be empty");
    return json::Json(nullptr);
  }
  if (!p.choices.empty()) {
    // The match is exact, including case and outer spaces. "Posix" is refused with "`shell` must
    // be posix, cmd or powershell, got `Posix`".
    bool known = false;
    for (auto w : p.choices) known = known || s == w;
    if (!known) return err(ticked(p.name) + " must be " + listed(p.choices) + ", got " + ticked(s));
  }
  // The text goes on unchanged, leading and trailing spaces included, which a command handed over
  // verbatim depends on.
  return json::Json(s);
}

// The prompt's two bounds: its bytes, and its bytes once JSON-escaped (the request line's cap).
Result<void> check_prompt_size(const std::string& prompt) {
  // `size()` counts bytes, whereas the schema's `maxLength` counts characters and is not consulted
  // when arguments are read. The two agree at the worst case: 12288 characters of 4 UTF-8 bytes
  // each are 49152 bytes. The "48 KiB" in the message is literal text, so it must be edited if the
  // constant changes.
  if (prompt.size() > kToolPromptBytes) {
    return err("`prompt` is " + std::to_string(prompt.size()) + " bytes; an agent prompt accepts at most " +
               std::to_string(kToolPromptBytes) + " bytes (48 KiB)");
  }
  // `dump` wraps the text in two quotes, which the subtraction takes off again. A prompt of 30000
  // double quotes passes the first bound at 30000 bytes but needs 60000 here, since each becomes a
  // backslash and a quote. Non-ASCII characters are not escaped by default, so they cost the same
  // in both counts.
  const std::size_t escaped = json::Json(prompt).dump().size() - 2;
  if (escaped > kToolPromptBytes) {
    return err("`prompt` needs " + std::to_string(escaped) + " bytes once JSON-escaped; an agent prompt accepts at most " +
               std::to_string(kToolPromptBytes) + " bytes (remove quotes, backslashes or control characters)");
  }
  return ok();
}

// A custom agent names its command; pi and codex bring their own.
Result<void> check_custom_command(const json::Json& params, const json::Json& custom) {
  // `params` holds what was read before this argument. If `agent` were not there yet, the empty
  // default would count as not custom and a valid command would be refused.
  const bool is_custom = params.value("agent", std::string()) == "custom";
  // A blank command has already become null in `read_arg`, so with agent custom it is refused as
  // missing, and with pi or codex it passes as omitted.
  if (is_custom && custom.is_null()) return err("`customCommand` is required when `agent` is custom");
  if (!is_custom && !custom.is_null()) {
    return err("`customCommand` is only valid when `agent` is custom; pi and codex run their own command");
  }
  return ok();
}

// Optional keywords are written only when the row sets them, so a plain text argument shows just
// its type and description.
json::Json property_schema(const ToolProperty& p) {
  json::Json out = json::Json::object();
  out["type"] = p.type;
  out["description"] = p.description;
  if (!p.choices.empty()) {
    json::Json values = json::Json::array();
    for (auto v : p.choices) values.push_back(v);
    out["enum"] = std::move(values);
  }
  // This tests whether a minimum is set, not its value, so a minimum of 0 is still written.
  if (p.minimum) out["minimum"] = *p.minimum;
  if (p.max_length) out["maxLength"] = *p.max_length;
  return out;
}

}  // namespace

// The span views a table with static storage, so it stays valid for as long as the program runs.
std::span<const McpToolRow> mcp_tools() { return kTools; }

// The name must match exactly. The result points into the static table and needs no release; an
// unknown name gives null, which the caller has to test before use.
const McpToolRow* find_mcp_tool(std::string_view name) {
  for (const auto& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// Builds the catalogue entry from the same rows that `read_tool_params` reads with, so the
// advertised arguments and the accepted ones come from one table.
json::Json mcp_tool_schema(const McpToolRow& t) {
  json::Json properties = json::Json::object();
  json::Json required = json::Json::array();
  for (const auto& p : t.properties) {
    // The schema is keyed by `name`, not `param`, so the agent sees `taskId` and not the bridge's
    // `id`.
    properties[std::string(p.name)] = property_schema(p);
    if (p.rule == ArgRule::required_text) required.push_back(p.name);
  }
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // `otl_hosts_list` has no required arguments, so the key is left out instead of being sent as an
  // empty array. With the flag false on a tool that has a `required_text` row, the schema would
  // show that argument as optional although `read_arg` refuses its absence.
  if (t.has_required) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  json::Json tool = json::Json::object();
  tool["name"] = t.name;
  tool["description"] = t.description;
  tool["inputSchema"] = std::move(schema);
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  tool["annotations"] = {{"readOnlyHint", t.read_only}, {"destructiveHint", t.destructive},
                         {"openWorldHint", t.open_world}};
  return tool;
}

// Turns the agent's arguments into the bridge request's parameters, row by row in table order. The
// lookup is driven by the table, so a key in `args` that no row names is not copied into the
// request.
Result<json::Json> read_tool_params(const McpToolRow& tool, const json::Json& args) {
  json::Json params = json::Json::object();
  for (const auto& p : tool.properties) {
    OTL_ASSIGN(json::Json value, read_arg(args, p));
    if (p.check == ArgCheck::prompt_size) OTL_TRY(check_prompt_size(value.get_ref<const std::string&>()));
    // Runs before this value is stored, with `params` holding the rows above it.
    if (p.check == ArgCheck::custom_command_with_agent) OTL_TRY(check_custom_command(params, value));
    // With `sends_absent`, an omitted `timeoutSec` on `otl_ssh_exec` goes out as "timeoutSec":
    // null; without it, as on `otl_net_open`, the key is missing altogether.
    if (!value.is_null() || tool.sends_absent) params[std::string(p.param)] = std::move(value);
  }
  return params;
}

}  // namespace otl::agent
