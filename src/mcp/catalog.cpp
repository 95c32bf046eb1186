#include "otl/mcp/catalog.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace otl::mcp {
namespace {

struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  std::vector<std::string_view> enumeration;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> max_length;
};

struct Tool {
  std::string_view name;
  bool read_only;
  bool destructive;
  bool open_world;
  bool has_required;  // otl_hosts_list's schema has no "required" member at all
  std::string_view description;
  std::vector<Property> properties;
  std::vector<std::string_view> required;
};

// The descriptions are written for the agent that calls the tool; each is one line.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      Tool{"otl_hosts_list", true, false, false, false,
           "List the saved SSH hosts of the running Ostrel app. Read-only: returns id, name, address, username, auth type, host-key policy and credential presence flags; passwords, passphrases and key material are never exposed.",
           {
           },
           {}},
      Tool{"otl_ssh_exec", false, true, true, true,
           "Run one command on a saved host through the app's existing SSH session and credentials, and wait for it to finish. The command text reaches the remote shell verbatim (pipes, redirects and quoting work as typed). stdout/stderr are captured up to 1 MiB each; longer output is flagged with stdoutTruncated/stderrTruncated. A non-zero exitCode is still a successful tool result: check exitCode (a timeout reports timedOut and no exit code; the app's 8 MiB output budget ends the call as an error that still keeps the captured output). Requires otl-mcp to be started with --allow-exec.",
           {
            Property{"host", "string", "Saved host id or name.", {}, std::nullopt, std::nullopt},
            Property{"command", "string", "Command text handed to the remote shell verbatim; not split or re-quoted.", {}, std::nullopt, std::nullopt},
            Property{"timeoutSec", "integer", "Wall-clock limit in seconds; 0 means no limit, omitted uses the app default (300).", {}, 0, std::nullopt},
           },
           {"host", "command"}},
      Tool{"otl_net_open", false, false, true, true,
           "Open a loopback -L forward through a saved host and return its 127.0.0.1 endpoint. The forward lives in the app (and stays open) until its TTL expires, the SSH session or the forward row is closed, or otl-mcp exits. When ttlSec is omitted (or 0) the bridge applies its default of 600 seconds, or the policy's maxTtlSec when that is set; a policy may also refuse an explicit TTL that is longer than its maximum. This otl-mcp process holds at most 4 forwards at once, so let one expire (or restart otl-mcp) before opening more. Requires otl-mcp to be started with --allow-exec.",
           {
            Property{"host", "string", "Saved host id or name.", {}, std::nullopt, std::nullopt},
            Property{"dest", "string", "host:port reached from the remote side of the connection.", {}, std::nullopt, std::nullopt},
            Property{"ttlSec", "integer", "Close the forward after this many seconds. Omitted or 0 leaves the default to the bridge (600s, or the policy's maxTtlSec); a TTL above the policy maximum is refused.", {}, 0, std::nullopt},
           },
           {"host", "dest"}},
      Tool{"otl_task_run", false, true, true, true,
           "Start a persistent task on a saved host and return immediately with its task id and status. Poll otl_task_status for progress and otl_task_logs for the output; this call does not wait for the command and does not return its stdout/stderr. The task keeps running in the app after the call returns (and after otl-mcp exits), so the record and logs stay reachable. Requires otl-mcp to be started with --allow-exec.",
           {
            Property{"host", "string", "Saved host id or name.", {}, std::nullopt, std::nullopt},
            Property{"command", "string", "Command text handed to the remote shell verbatim.", {}, std::nullopt, std::nullopt},
            Property{"cwd", "string", "Remote directory the command runs from.", {}, std::nullopt, std::nullopt},
            Property{"shell", "string", "Shell that runs the cwd prefix: posix (default), cmd or powershell for a Windows remote.", {"posix", "cmd", "powershell"}, std::nullopt, std::nullopt},
            Property{"timeoutSec", "integer", "Wall-clock limit in seconds; 0 means no limit, omitted uses the app default (300).", {}, 0, std::nullopt},
           },
           {"host", "command"}},
      Tool{"otl_agent_run", false, true, true, true,
           "Dispatch an Agent task to a saved host and return immediately with its task id and status. The prompt is handed to the remote agent there: agent pi or codex run their own command, agent custom runs the command given in customCommand (required for custom, refused for pi/codex). This is remote dispatch, not a local agent: a local Pi/Codex session uses this tool to hand work to a remote host. Poll otl_task_status for progress and otl_task_logs for the output; this call does not wait for the run and does not return its stdout/stderr. A policy in ask mode parks the dispatch until a human answers it in the app's Approvals panel (approvalTimeoutSec, default 300s), so the call can block before the task exists; otl-mcp has no command to approve its own request, and the approver sees the agent, host, a bounded prompt preview, then cwd, model and sandbox because the bridge writes that summary as the pending request's display text. The prompt is at most 49152 UTF-8 bytes, and at most 49152 bytes once JSON-escaped: the schema states the raw bound as 12288 characters because JSON Schema counts characters while the bridge validates bytes, and an escape-heavy prompt is refused locally instead of being sent as a request line the bridge answers with bad_request and closes. pi reads a message whose first token starts with `@` as a file reference, so avoid a leading `@` in the prompt or prefix it with a space. The policy gates only whether the dispatch may start: the remote agent's own behaviour on that host is outside it, and customCommand is exactly a command line run on the remote host as given; it reads the uploaded prompt from OTL_AGENT_PROMPT_FILE ($OTL_AGENT_PROMPT_FILE for shell posix, $env:OTL_AGENT_PROMPT_FILE for powershell, \"%OTL_AGENT_PROMPT_FILE%\" for cmd, where the path is substituted into the command that runs; a wrapper .bat also sees the variable but needs `call` or `cmd /c` to return). With a cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, so a failed cd ends the script before the command and the command is not wrapped in a `( ... )` group. Sandbox read-only or workspace-write, forwarded to agents that support a level; codex always runs `codex exec --sandbox <level> --skip-git-repo-check`, where that flag only skips codex's trusted-directory/git-repo check (so a plain home directory works) and does not weaken the sandbox. A policy may also refuse the dispatch. Requires otl-mcp to be started with --allow-exec.",
           {
            Property{"host", "string", "Saved host id or name the agent runs on.", {}, std::nullopt, std::nullopt},
            Property{"agent", "string", "Agent to dispatch: pi, codex or custom (a command you name).", {"pi", "codex", "custom"}, std::nullopt, std::nullopt},
            Property{"prompt", "string", "Prompt handed to the remote agent, at most 12288 characters. The bridge validates UTF-8 bytes (49152) and JSON-escapes the text on the wire, so a prompt made of multi-byte characters may be refused below that character count; a prompt whose escaped form would exceed 49152 bytes is refused too.", {}, std::nullopt, 12288},
            Property{"cwd", "string", "Remote directory the agent runs from.", {}, std::nullopt, std::nullopt},
            Property{"model", "string", "Optional model name for the remote agent.", {}, std::nullopt, std::nullopt},
            Property{"sandbox", "string", "Sandbox level forwarded to the agent; omitted uses the bridge default (workspace-write), as `otl agent run` does.", {"read-only", "workspace-write"}, std::nullopt, std::nullopt},
            Property{"shell", "string", "Shell that runs the cwd prefix: posix (default), cmd or powershell for a Windows remote.", {"posix", "cmd", "powershell"}, std::nullopt, std::nullopt},
            Property{"customCommand", "string", "Command the remote host runs for agent custom; required with custom, refused for pi and codex. It reads the uploaded prompt from OTL_AGENT_PROMPT_FILE: $OTL_AGENT_PROMPT_FILE for shell posix, $env:OTL_AGENT_PROMPT_FILE for powershell, and \"%OTL_AGENT_PROMPT_FILE%\" for cmd, whose path is substituted into the command that runs; a wrapper .bat also sees the variable but needs `call` or `cmd /c` to return. With a cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, so a failed cd ends the script before the command and the command is not wrapped in a `( ... )` group.", {}, std::nullopt, std::nullopt},
            Property{"timeoutSec", "integer", "Wall-clock limit in seconds; 0 means no limit, omitted uses the app default (300).", {}, 0, std::nullopt},
           },
           {"host", "agent", "prompt"}},
      Tool{"otl_task_status", true, false, false, true,
           "Read one persisted task record: status (running, succeeded, failed, timeout, error, interrupted), exit code, timing and log paths. Read-only.",
           {
            Property{"taskId", "string", "Task id returned by otl_task_run.", {}, std::nullopt, std::nullopt},
           },
           {"taskId"}},
      Tool{"otl_task_logs", true, false, false, true,
           "Read the combined stdout+stderr log of one persisted task. At most 1 MiB is returned; a longer log ends with an explicit truncation marker. Read-only.",
           {
            Property{"taskId", "string", "Task id returned by otl_task_run.", {}, std::nullopt, std::nullopt},
           },
           {"taskId"}},
      Tool{"otl_task_cancel", false, true, true, true,
           "Stop a task that is still running in the app's agent bridge and return at once with its id and status (cancel_requested). The task then closes its SSH channel and its record ends as cancelled with no exit code; the log written so far is kept. Only a task actively running in that bridge process can be stopped: a task that already finished, or a running record left by a bridge that is gone, fails with code task_not_running, and an unknown id fails with not_found. Stopping is best effort by closing the channel (no process-tree kill), and it is never parked for approval, even in the app's ask mode, because a stop must not wait for a person. Requires otl-mcp to be started with --allow-exec.",
           {
            Property{"taskId", "string", "Task id returned by otl_task_run or otl_agent_run.", {}, std::nullopt, std::nullopt},
           },
           {"taskId"}},
      Tool{"otl_task_retry", false, true, true, true,
           "Re-run one finished ordinary task from its own record and return immediately with the new task id and status. Only a plain task that ended failed, cancelled, timeout, error or interrupted can be retried: a running or succeeded task and an unknown id are refused, and an agent task is never retried from its record because its prompt was not persisted (re-enter it with otl_agent_run). A retry is not a policy bypass: the original record's host and command go through the same host and command rules, the same ask-mode approval and the same audit trail as the first run. The new task gets a fresh id and carries retryOf pointing at the original, which is left exactly as it was; poll otl_task_status for progress and otl_task_logs for the output, because this call does not wait for the command. Requires otl-mcp to be started with --allow-exec.",
           {
            Property{"taskId", "string", "Task id of a finished ordinary task, as returned by otl_task_run.", {}, std::nullopt, std::nullopt},
           },
           {"taskId"}},
  };
  return all;
}

json::Json property_schema(const Property& p) {
  json::Json out = json::Json::object();
  out["type"] = p.type;
  out["description"] = p.description;
  if (!p.enumeration.empty()) {
    json::Json values = json::Json::array();
    for (auto v : p.enumeration) values.push_back(v);
    out["enum"] = std::move(values);
  }
  if (p.minimum) out["minimum"] = *p.minimum;
  if (p.max_length) out["maxLength"] = *p.max_length;
  return out;
}

}  // namespace

json::Json build_tool_catalog() {
  json::Json catalog = json::Json::array();
  for (const auto& t : tools()) {
    json::Json properties = json::Json::object();
    for (const auto& p : t.properties) properties[std::string(p.name)] = property_schema(p);
    json::Json schema = json::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (t.has_required) {
      json::Json required = json::Json::array();
      for (auto r : t.required) required.push_back(r);
      schema["required"] = std::move(required);
    }
    schema["additionalProperties"] = false;
    json::Json tool = json::Json::object();
    tool["name"] = t.name;
    tool["description"] = t.description;
    tool["inputSchema"] = std::move(schema);
    tool["annotations"] = {{"readOnlyHint", t.read_only}, {"destructiveHint", t.destructive},
                           {"openWorldHint", t.open_world}};
    catalog.push_back(std::move(tool));
  }
  return catalog;
}

}  // namespace otl::mcp
