/*
 * Speaks the line protocol: one input line is checked and, where it asks for an answer, answered
 * before the next is read, so responses keep the order of the requests. The loop takes lines from
 * the reader, read_request_line sorts them into nothing to do, a ready error or a request, and
 * serve_request runs the last kind. Bad input gets an error response and the loop goes on, while a
 * failed read or write ends it with status 1. The arguments are scanned before the loop starts,
 * because the exec flag they set is consulted on each tools/call.
 */
#include "otl/mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/mcp/catalog.hpp"
#include "otl/mcp/line_reader.hpp"
#include "otl/mcp/tools.hpp"

namespace otl::mcp {
namespace {

// The included file must expand to string literals, since it is the whole initializer.
constexpr std::string_view kHelp =
#include "help.inc"
    ;

// Sent to the client in the initialize result. The limits and tool names are plain text here, not
// built from constants, so a change to them elsewhere has to be repeated. The 12288 characters
// come from 49152 bytes divided by four, the longest UTF-8 encoding of one character.
constexpr std::string_view kInstructions =
    "Tools drive the running Ostrel app. otl_hosts_list, otl_task_status and otl_task_logs are read-only; "
    "otl_ssh_exec, otl_net_open, otl_task_run, otl_agent_run, otl_task_cancel and otl_task_retry change a remote "
    "host and only work when otl-mcp was started with --allow-exec. The app's agent-policy.json can refuse any of "
    "these calls (mode \"read-only\" refuses the changing tools but keeps otl_hosts_list, otl_task_status, "
    "otl_task_logs and ping available); a refusal is reported as a tool error naming the rule. mode \"ask\" instead "
    "parks a changing call until a human answers it in the app's Approvals panel (approvalTimeoutSec, default "
    "300s): the call can block until then, a refusal arrives as code policy_denied with reason approval_denied, and "
    "an unanswered call fails with approval_timeout. otl_task_cancel is never parked, even in ask mode: stopping a "
    "runaway task must not wait for a person, though the task's host rules still apply. Give the host's tool "
    "timeout enough room for that wait. An approval is a guard against accidental writes and an audit trail, not a "
    "security sandbox: the queue is plain files the local user can write, and otl-mcp cannot approve its own call. "
    "The policy is advisory string matching inside the app, not a sandbox. otl_task_run returns as soon as the task "
    "starts; poll otl_task_status/otl_task_logs for its output. otl_agent_run dispatches an Agent task to a remote "
    "host (agent pi, codex or custom): it likewise returns the task id and status at once, its stdout/stderr are "
    "read back with otl_task_logs, and in ask mode the dispatch waits for a human before the remote agent starts. "
    "The policy gates only that start: what the remote agent does afterwards on that host is outside the app's "
    "policy, and with agent custom, customCommand is exactly a command line the remote host runs as given and reads "
    "the uploaded prompt from OTL_AGENT_PROMPT_FILE ($OTL_AGENT_PROMPT_FILE for shell posix, "
    "$env:OTL_AGENT_PROMPT_FILE for powershell, \"%OTL_AGENT_PROMPT_FILE%\" for cmd, where the path is substituted "
    "into the command that runs; a wrapper .bat also sees the variable but needs `call wrapper.bat` or `cmd /c "
    "wrapper.bat` to return). With a cwd, shell cmd runs `cd /d <dir> || exit /b 1 & set ... & <command>`, so a "
    "failed cd ends the script before the command and the command is not wrapped in a `( ... )` group. A parked "
    "otl_agent_run shows the approver the agent, host, a bounded prompt preview, then cwd, model and sandbox, "
    "because the bridge writes that summary into the pending request's display text. The prompt is capped at 49152 "
    "UTF-8 bytes, and at 49152 bytes again once JSON-escaped (the request line is capped at 64 KiB); the schema "
    "states the raw bound as 12288 characters because JSON Schema counts characters while the bridge validates "
    "bytes. otl_net_open uses 600 seconds when ttlSec is omitted, unless the policy caps it with maxTtlSec. "
    "otl_task_cancel stops a task that is still running in the app's bridge: it answers cancel_requested at once, "
    "the task closes its SSH channel and its record ends as cancelled with no exit code, and the log written so far "
    "is kept. Only a running task can be stopped; one that finished, or a running record left by a bridge that is "
    "gone, answers task_not_running. Stopping is best effort by closing the channel; there is no process-tree kill. "
    "otl_task_retry re-runs one finished ordinary task from its own record and answers at once like otl_task_run: "
    "only a task that ended failed, cancelled, timeout, error or interrupted can be retried, while a running or "
    "succeeded task, an unknown id and an agent task are refused because an agent prompt is never persisted; the "
    "new task carries retryOf, the original record is left unchanged, and the retry goes through the same "
    "host/command rules, ask-mode approval and audit trail as the first run.";

// Writes everything, through interrupted and partial writes.
Result<void> write_whole(int fd, std::string_view bytes) {
  // The result is 0, an errno value or the marker kWroteNothing. The marker is tested first
  // because errno_text is meant for errno values.
  const int e = otl::write_all(fd, bytes, kWroteNothing);
  if (e == kWroteNothing) return err("failed to write whole buffer");
  if (e) return err(errno_text(e));
  return ok();
}

// Includes the carriage return, so lines ending in CR LF parse the same as lines ending in LF, and
// a line of blanks counts as empty.
bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The id is passed as null when the request's own id could not be learned, as after a parse error.
json::Json error_object(const json::Json& id, int code, std::string_view message) {
  json::Json response = json::Json::object();
  response["error"] = {{"code", code}, {"message", std::string(message)}};
  response["id"] = id;
  response["jsonrpc"] = "2.0";
  return response;
}

LineOutcome respond(json::Json response) {
  LineOutcome out;
  out.kind = LineOutcome::Kind::respond;
  out.response = std::move(response);
  return out;
}

// Answers with the one protocol version this server speaks, whatever version the client asked for;
// the request's params are not looked at.
json::Json initialize_result() {
  json::Json result = json::Json::object();
  result["capabilities"] = {{"tools", json::Json::object()}};
  result["instructions"] = kInstructions;
  result["protocolVersion"] = kProtocolVersion;
  result["serverInfo"] = {{"name", kServerName}, {"version", kServerVersion}};
  return result;
}

// Builds the whole line first, so that prefix, message and line feed go out together.
std::string diagnostic(std::string_view message) {
  std::string line(kServerName);
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

}  // namespace

std::string_view help_text() { return kHelp; }
std::string_view instructions_text() { return kInstructions; }

Result<void> write_stdout_text(int fd, std::string_view text) {
  auto written = write_whole(fd, text);
  if (!written) return err("could not write output: " + written.error());
  return ok();
}

Result<void> write_jsonrpc_line(const Streams& io, const json::Json& response) {
  std::string line;
  line.reserve(128);
  // Encoding can throw. Catching it here, before any byte is written, turns it into an ordinary
  // failure and leaves no half line on standard output.
  try {
    line = response.dump();
  } catch (const std::exception& e) {
    return err(std::string("could not encode the response: ") + e.what());
  }
  line += '\n';
  auto written = write_whole(io.out, line);
  if (!written) return err("could not write the response: " + written.error());
  return ok();
}

Result<void> jsonrpc_result_response(const Streams& io, const json::Json& id, json::Json result) {
  json::Json response = json::Json::object();
  response["id"] = id;
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return write_jsonrpc_line(io, response);
}

Result<void> jsonrpc_error_response(const Streams& io, const json::Json& id, int code, std::string_view message) {
  return write_jsonrpc_line(io, error_object(id, code, message));
}

// The write result is dropped on purpose: there is no further place to report a failure of
// standard error.
void log_stderr_line(const Streams& io, std::string_view message) { (void)write_whole(io.err, diagnostic(message)); }

// The order of the checks decides what the client sees. Until the id is known, errors carry a null
// id; after that they echo the id, so the client can match them to its request.
LineOutcome read_request_line(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && is_line_space(line[b])) ++b;
  while (e > b && is_line_space(line[e - 1])) --e;
  // The default outcome is skip, so a blank line gets no response at all.
  if (b == e) return {};
  auto parsed = json::parse(line.substr(b, e - b));
  if (!parsed) return respond(error_object(nullptr, kParseError, "Parse error: " + parsed.error()));
  const json::Node& node = *parsed;
  if (node.kind != json::Node::Kind::object) {
    return respond(error_object(nullptr, kInvalidRequest, "Invalid Request: expected a JSON object"));
  }
  const json::Node* id = node.member("id");
  // Tested before the version and the method, so a malformed message without an id is also dropped
  // in silence. Only text that is not JSON, or not an object, is answered without an id.
  if (!id) return {};  // a notification: never answered
  json::Json id_value = json::to_json(*id);
  const json::Node* version = node.member("jsonrpc");
  if (!version || version->kind != json::Node::Kind::string || version->string != "2.0") {
    return respond(error_object(id_value, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
  }
  const json::Node* method = node.member("method");
  if (!method || method->kind != json::Node::Kind::string) {
    return respond(error_object(id_value, kInvalidRequest, "Invalid Request: method must be a string"));
  }
  LineOutcome out;
  out.kind = LineOutcome::Kind::request;
  out.id = std::move(id_value);
  out.method = method->string;
  const json::Node* params = node.member("params");
  // The type of params is not judged here; tools/call does that itself, and the other methods
  // ignore it.
  out.params = params ? json::to_json(*params) : json::Json(nullptr);
  return out;
}

// Each branch writes exactly one response. The request must have come out of read_request_line
// with kind request, otherwise id and method are empty.
Result<void> serve_request(const Streams& io, ServerState& state, const LineOutcome& request) {
  const std::string& m = request.method;
  if (m == "initialize") return jsonrpc_result_response(io, request.id, initialize_result());
  // The notification name gets here only when the client sent it with an id; it then receives an
  // empty result like ping, because a message with an id expects an answer.
  if (m == "notifications/initialized" || m == "ping") {
    return jsonrpc_result_response(io, request.id, json::Json::object());
  }
  // The catalogue does not depend on allow_exec: the changing tools are listed even when calling
  // them would be refused.
  if (m == "tools/list") return jsonrpc_result_response(io, request.id, {{"tools", build_tool_catalog()}});
  if (m == "tools/call") return call_mcp_tool(io, state, request.id, request.params);
  return jsonrpc_error_response(io, request.id, kMethodNotFound, "Method not found: " + m);
}

int run_server_loop(int in, const Streams& io, ServerState& state) {
  // Adapts the file descriptor to the reader's contract: a count, 0 for the end, or a failure
  // text. errno must be read before another call can change it.
  auto read_stdin = [in](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    ssize_t n = read_some_retry(in, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EBADF) return std::size_t{0};  // a closed standard input is its end
    return err(errno_text(errno));
  };
  McpLineReader reader(read_stdin, kMaxLineBytes);
  // Built once, outside the loop, since the text is the same for each over-long line.
  const std::string too_long =
      "Invalid Request: message exceeds the " + std::to_string(kMaxLineBytes) + " byte line limit";
  for (;;) {
    auto item = reader.next();
    // A read failure is final: the reader is not called again, and a partial line it may hold is
    // dropped.
    if (!item) {
      log_stderr_line(io, "could not read stdin: " + item.error());
      return 1;
    }
    // Stays a success when the line asks for no answer, so a skipped line passes the check below
    // and the loop continues.
    Result<void> written;
    switch (item->kind) {
      case McpLineReader::Item::Kind::end:
        return 0;
      case McpLineReader::Item::Kind::too_long:
        // The id was thrown away with the line, so null stands in for it. The reader has already
        // moved past the line, and the next one is handled normally.
        written = jsonrpc_error_response(io, nullptr, kInvalidRequest, too_long);
        break;
      case McpLineReader::Item::Kind::line: {
        LineOutcome outcome = read_request_line(item->line);
        // Frees the line, up to 1 MiB, before the request runs, since a tool call can block for
        // minutes. This is possible because the outcome owns its strings and values and does not
        // point into the line.
        std::string().swap(item->line);
        if (outcome.kind == LineOutcome::Kind::respond) written = write_jsonrpc_line(io, outcome.response);
        else if (outcome.kind == LineOutcome::Kind::request) written = serve_request(io, state, outcome);
        break;
      }
    }
    // Once a response cannot be written the client would wait for it in vain, so the server stops
    // instead of reading on. An encoding failure ends the loop the same way.
    if (!written) {
      log_stderr_line(io, written.error());
      return 1;
    }
  }
}

// Arguments are taken from left to right, and the first one other than --allow-exec settles the
// run: `--allow-exec --help` prints the help and exits 0, and whatever follows --help is not
// looked at.
int run_mcp_main(int argc, char** argv) {
  Streams io;
  ServerState state;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--allow-exec") {
      state.allow_exec = true;
      continue;
    }
    Result<void> shown;
    if (a == "-h" || a == "help" || a == "--help") {
      shown = write_stdout_text(io.out, kHelp);
    } else if (a == "-V" || a == "version" || a == "--version") {
      shown = write_stdout_text(io.out, std::string(kServerName) + " " + std::string(kServerVersion) + "\n");
    } else {
      // The help goes to standard error here because standard output is kept for protocol lines
      // and for text that was asked for.
      log_stderr_line(io, "unknown option `" + std::string(a) + "`; expected --allow-exec\n\n" + std::string(kHelp));
      return 1;
    }
    if (!shown) {
      log_stderr_line(io, shown.error());
      return 1;
    }
    return 0;
  }
  (void)write_whole(io.err, std::string(kServerName) + " " + std::string(kServerVersion) + " on stdio; " +
                              (state.allow_exec ? "exec tools enabled"
                                                : "exec tools disabled (pass --allow-exec to enable them)") +
                              "\n");
  // Reached only when there were no arguments or all were --allow-exec. The banner's write result
  // is ignored, so a closed standard error does not stop the server.
  return run_server_loop(0, io, state);
}

}  // namespace otl::mcp
