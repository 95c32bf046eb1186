#pragma once
// otl-mcp: JSON-RPC 2.0 requests on standard input, one a line, one response a line on standard
// output; everything for a person goes to standard error.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::mcp {

inline constexpr std::string_view kServerName = "otl-mcp";
inline constexpr std::string_view kServerVersion = "0.5.2";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// Counted before the line feed.
inline constexpr std::size_t kMaxLineBytes = 1048576;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// Where the server writes: standard output carries protocol lines only.
struct Streams {
  int out = 1;
  int err = 2;
};

// What survives from one request to the next. The forward count is shared with the keeper
// threads, which may outlive a request (and the loop).
struct ServerState {
  bool allow_exec = false;
  std::shared_ptr<std::atomic<int>> live_forwards = std::make_shared<std::atomic<int>>(0);
};

// The whole text written and flushed; "could not write output: ..." on failure.
Result<void> write_stdout_text(int fd, std::string_view text);
// One compact line and a line feed, in one write; "could not encode the response: ..." or
// "could not write the response: ...".
Result<void> write_jsonrpc_line(const Streams& io, const json::Json& response);
Result<void> jsonrpc_result_response(const Streams& io, const json::Json& id, json::Json result);
Result<void> jsonrpc_error_response(const Streams& io, const json::Json& id, int code, std::string_view message);
// "otl-mcp: message\n" on standard error; failures ignored.
void log_stderr_line(const Streams& io, std::string_view message);

std::string_view help_text();
std::string_view instructions_text();

// What one line asks of the server.
struct LineOutcome {
  enum class Kind { skip, respond, request } kind = Kind::skip;
  json::Json response;  // respond: a whole error response
  json::Json id;        // request
  std::string method;
  json::Json params;    // null when absent
};
// The checks that turn a line into a request, without running it.
LineOutcome read_request_line(std::string_view line);

// Runs one request that passed the checks and writes its one response.
Result<void> serve_request(const Streams& io, ServerState& state, const LineOutcome& request);

// The line loop over standard input (`in`) until its end: 0, or 1 after a diagnostic line.
int run_server_loop(int in, const Streams& io, ServerState& state);

// The program: arguments, banner, loop. Answers the exit status.
int run_mcp_main(int argc, char** argv);

}  // namespace otl::mcp
