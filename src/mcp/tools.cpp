// The tool handlers: one bridge request per call on a fresh connection, its events read until
// the tool can answer, and the keeper threads of open forwards.
#include "otl/mcp/tools.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent_files/bridge_surface.hpp"
#include "otl/core/text.hpp"
#include "otl/mcp/discovery.hpp"

namespace otl::mcp {
namespace {

using agent::BridgeClient;
using agent::Envelope;
namespace event = agent::event;

// How a handler treats each event kind of its request: the method row's reading.
using Reading = agent::AnswerReading;

ToolOutput failure(std::string text) { return ToolOutput{std::move(text), true}; }
ToolOutput success(std::string text) { return ToolOutput{std::move(text), false}; }
ToolOutput success(const json::Json& data) { return success(data.dump()); }

ToolOutput unexpected(const Envelope& e) { return failure("unexpected agent response: " + agent::debug_render_envelope(e)); }
ToolOutput error_event(const event::Error& e) { return failure(e.message + " (" + e.code + ")"); }

// Decodes whole streams, not single chunks, so a UTF-8 character split between two chunks comes
// out intact. One cut by the byte cap is replaced, which keeps the text encodable as JSON.
json::Json captures(const CappedOutput& out, const CappedOutput& err) {
  return {{"stderr", utf8_lossy(err.bytes)},
          {"stderrTruncated", err.truncated},
          {"stdout", utf8_lossy(out.bytes)},
          {"stdoutTruncated", out.truncated},
          {"truncated", out.truncated || err.truncated}};
}

// A method without a row gets the strictest reading, where the first event must be a result or an
// error.
Reading reading_of(std::string_view method) {
  const agent::BridgeMethodRow* row = agent::find_bridge_method(method);
  return row ? row->reading : Reading::hosts_like;
}

// Reads events of the request until the tool can answer. `opened` receives the result data of
// a net.open that succeeded (the connection then passes to its keeper).
ToolOutput read_answer(BridgeClient& client, const std::string& id, Reading reading, const Streams& io,
                       std::optional<json::Json>& opened) {
  // Both captures live for this one request. Only exec fills the second; for logs standard error
  // is left out.
  CappedOutput out, err;
  for (;;) {
    auto next = agent::await_bridge_response(client, id);
    if (!next) return failure(std::move(next).error());
    const Envelope& e = *next;
    // Handled ahead of the shared cases below, so here even a notice or a closed event is an
    // unexpected response.
    if (reading == Reading::hosts_like) {
      if (const auto* r = std::get_if<event::Result>(&e.event)) return success(r->data);
      if (const auto* x = std::get_if<event::Error>(&e.event)) return error_event(*x);
      return unexpected(e);
    }
    if (const auto* x = std::get_if<event::Error>(&e.event)) {
      // A failed exec still hands over the output captured so far, in the same shape as a finished
      // one plus `code` and `error`. The exit code is null because none was received.
      if (reading != Reading::exec) return error_event(*x);
      json::Json object = captures(out, err);
      object["code"] = x->code;
      object["error"] = x->message;
      object["exitCode"] = nullptr;
      object["signal"] = nullptr;
      object["timedOut"] = false;
      return failure(object.dump());
    }
    if (const auto* n = std::get_if<event::Notice>(&e.event)) {
      // Goes to standard error as a message for a person and does not become part of the tool's
      // answer.
      if (reading != Reading::logs) log_stderr_line(io, n->message);
      continue;
    }
    if (const auto* c = std::get_if<event::Closed>(&e.event)) {
      // For a log the answer is formed at the exit event, so a closed event is passed over and
      // reading goes on.
      if (reading == Reading::logs) continue;
      if (reading == Reading::net_open) return failure("the forward closed before it was ready (" + c->reason + ")");
      return failure("the agent closed the request (" + c->reason + ")");
    }
    switch (reading) {
      case Reading::exec:
      case Reading::logs: {
        CappedOutput* sink = nullptr;
        std::string_view data;
        // Events that set no sink, such as standard error while reading a log, are ignored without
        // decoding their data.
        if (const auto* s = std::get_if<event::Stdout>(&e.event)) {
          sink = &out;
          data = s->data;
        } else if (const auto* s2 = std::get_if<event::Stderr>(&e.event)) {
          if (reading == Reading::exec) {
            sink = &err;
            data = s2->data;
          }
        } else if (const auto* x = std::get_if<event::Exit>(&e.event)) {
          if (reading == Reading::logs) {
            std::string text = utf8_lossy(out.bytes);
            // A log is answered as plain text with no field for truncation, so the mark is
            // appended to the text itself.
            if (out.truncated) {
              text += "\n[" + std::string(kServerName) + "] task log truncated at " + std::to_string(kCaptureBytes) +
                      " bytes\n";
            }
            return success(std::move(text));
          }
          json::Json object = captures(out, err);
          object["exitCode"] = x->code ? json::Json(*x->code) : json::Json(nullptr);
          object["signal"] = x->signal ? json::Json(*x->signal) : json::Json(nullptr);
          object["timedOut"] = x->timed_out;
          // A command that ran counts as a success whatever its exit code: exit code 2 gives
          // isError false with `exitCode` 2, and the caller has to look at that field.
          return success(object);
        }
        if (sink) {
          auto appended = sink->append_base64(data);
          if (!appended) return failure("the agent sent invalid base64 output: " + appended.error());
        }
        continue;  // result, task, hello: skipped
      }
      case Reading::task_start:
        // The first task event is enough. The answer does not wait for the task to end, and its
        // output is fetched through other tools.
        if (const auto* t = std::get_if<event::Task>(&e.event)) {
          return success(json::Json{{"note", "started; poll otl_task_status/otl_task_logs"},
                                    {"status", t->task.status},
                                    {"taskId", t->task.id}});
        }
        continue;
      case Reading::net_open:
        if (const auto* r = std::get_if<event::Result>(&e.event)) {
          // Filling `opened` is what tells the caller to keep the connection and its slot; each
          // other way out leaves it empty.
          opened = r->data;
          return success(r->data);
        }
        return unexpected(e);
      case Reading::hosts_like:
        break;
    }
    return unexpected(e);
  }
}

// A slot of the per-process forward count, or nothing when all are taken.
bool take_forward_slot(std::atomic<int>& live) {
  // Keeper threads lower the count at the same time, so test and increment must be one atomic
  // step. A failed exchange reloads `now` and the limit is tested again. With 3 held, the call
  // raises the count to 4 and succeeds; the next one is refused until a keeper ends.
  int now = live.load();
  for (;;) {
    if (now >= kMaxForwards) return false;
    if (live.compare_exchange_weak(now, now + 1)) return true;
  }
}

// Holds the forward's connection until the bridge ends the forward or the connection, then
// gives the slot back. Closing the connection is what ends a forward early.
void run_forward_keeper(BridgeClient client, std::string id, std::shared_ptr<std::atomic<int>> live) {
  // Other events, such as notices, are read and dropped. The client is held by value, so the
  // connection lasts as long as this function.
  for (;;) {
    auto next = agent::await_bridge_response(client, id);
    if (!next) break;
    if (std::holds_alternative<event::Error>(next->event) || std::holds_alternative<event::Closed>(next->event)) break;
  }
  // Gives back the slot taken in run_tool_request, which must not return it as well once the
  // keeper has started.
  live->fetch_sub(1);
}

}  // namespace

Result<void> CappedOutput::append_base64(std::string_view text) {
  // Later chunks are not decoded either, so invalid Base64 after the cap goes unnoticed, while
  // before it the call fails.
  if (truncated) return ok();
  OTL_ASSIGN(std::string chunk, base64_decode_strict(text));
  if (bytes.size() + chunk.size() > kCaptureBytes) {
    // With 1048570 bytes held, a chunk of 10 adds 6 and sets the flag; a chunk of exactly 6 fits
    // and does not. The min keeps the unsigned subtraction from wrapping.
    bytes.append(chunk, 0, kCaptureBytes - std::min(bytes.size(), kCaptureBytes));
    truncated = true;
  } else {
    bytes += chunk;
  }
  return ok();
}

// A tool failure travels inside a normal JSON-RPC result, marked by isError, and not as a protocol
// error.
json::Json tool_result(const ToolOutput& output) {
  return {{"content", json::Json::array({{{"text", output.text}, {"type", "text"}}})}, {"isError", output.is_error}};
}

ToolOutput run_tool_request(const ToolRequest& request, ServerState& state, const Streams& io) {
  const bool net_open = request.method == "net.open";
  // The slot is taken before connecting, so a fifth forward is refused without contacting the
  // bridge.
  if (net_open && !take_forward_slot(*state.live_forwards)) {
    return failure(std::string(kServerName) + " already holds " + std::to_string(kMaxForwards) +
                   " port forwards (the per-process limit); use an existing endpoint, wait for a TTL to expire, or "
                   "restart otl-mcp");
  }
  // Each failure after this point must pass through here exactly once, or the count would drift.
  // For other tools it returns the output unchanged.
  auto give_back = [&](ToolOutput out) {
    if (net_open) state.live_forwards->fetch_sub(1);
    return out;
  };
  auto client = discover_bridge_endpoint();
  if (!client) return give_back(failure(std::move(client).error()));
  auto id = agent::write_bridge_request(*client, request.method, request.params);
  if (!id) return give_back(failure(std::move(id).error()));
  std::optional<json::Json> opened;
  ToolOutput out = read_answer(*client, *id, reading_of(request.method), io, opened);
  if (!net_open) return out;
  // No result arrived, so no keeper will start and the slot goes back now.
  if (!opened) return give_back(std::move(out));
  try {
    // The client moves into the thread and must not be used here afterwards. The shared pointer is
    // copied, so the count outlives the server state if the keeper does.
    std::thread keeper(run_forward_keeper, std::move(*client), *id, state.live_forwards);
    // Thread names hold 15 bytes.
    (void)pthread_setname_np(keeper.native_handle(), "otl-mcp-net-ope");
    // Nothing joins the keeper; without this the destructor of a joinable thread would terminate
    // the program.
    keeper.detach();
  } catch (const std::system_error& e) {
    // If the thread cannot be started, the open forward is reported as a failure, since nothing
    // would hold its connection.
    return give_back(failure(std::string("could not keep the forward alive: ") + e.what()));
  }
  return out;
}

// The three outcomes of the check exclude each other, and each writes one response. Only a checked
// ToolRequest reaches the bridge.
Result<void> call_mcp_tool(const Streams& io, ServerState& state, const json::Json& id, const json::Json& params) {
  CheckedCall checked = check_tool_call(params, state.allow_exec);
  if (const auto* refusal = std::get_if<ProtocolRefusal>(&checked)) {
    return jsonrpc_error_response(io, id, kInvalidParams, refusal->message);
  }
  if (const auto* gated = std::get_if<ToolOutput>(&checked)) return jsonrpc_result_response(io, id, tool_result(*gated));
  return jsonrpc_result_response(io, id, tool_result(run_tool_request(std::get<ToolRequest>(checked), state, io)));
}

}  // namespace otl::mcp
