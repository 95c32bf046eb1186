#pragma once
// The channel loop of a remote command, shared by the one-shot runner (exec_on_session, which
// collects the output) and the agent bridge (ssh.exec and command tasks, which stream it):
//
//   auto opened = co_await open_exec_channel(sessions, id, command, limit);   // or the error text
//   ExecPumpResult r = co_await pump_exec_channel(*opened->channel, opened->deadline, sink);
//   if (r.timed_out || r.output_limited) co_await close_exec_channel(*opened->channel);
//
// or all of it, raced against a stop signal, with stream_exec_on_session. Output goes to the
// sink chunk by chunk as the server sends it; the sink keeps its own budget and answers stop
// once it is spent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/session/exec_output.hpp"
#include "otl/session/registry.hpp"
#include "otl/ssh/channel.hpp"

namespace otl::session {

using ExecClock = std::chrono::steady_clock;

enum class SinkAnswer { go_on, stop };
// One chunk of output (any bytes) and whether it came on the error stream. Called on the
// pump's executor, once per channel data message, in arrival order.
using ExecOutputSink = std::function<SinkAnswer(std::string_view bytes, bool is_stderr)>;

struct ExecPumpResult {
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;  // as exit_signal_name gives it; a later one replaces an earlier
  bool timed_out = false;       // the deadline passed before the server's end of file
  bool output_limited = false;  // the sink answered stop
};

// Reads until the channel ends: an end of file after an exit status or signal (or a second
// one), a close, the end of the channel's messages, the sink's stop, or the deadline. An end of
// file without an exit report moves the deadline to at most 250 ms later; the deadline passing
// in that grace is not a time-out.
asio::awaitable<ExecPumpResult> pump_exec_channel(ssh::Channel& channel, ExecClock::time_point deadline,
                                                  const ExecOutputSink& sink);

struct OpenedExec {
  std::shared_ptr<ssh::Channel> channel;
  ExecClock::time_point deadline;  // now + the limit, taken as the exec request went out
  bool timed_out = false;          // the server did not answer the request before the deadline
};

// Looks the session up (the registry lock held only for that), opens a session channel and
// sends the exec request for `command` exactly as given, holding the client handle's lock for
// those two steps only. Failures: "validation: Command must not be empty" (blank after
// trimming), kSessionNotFound, "exec: Could not open SSH channel: {}", "exec: Remote command
// execution failed: {}", "exec: Remote command execution was rejected by the server" (the
// server's failure reply to the request).
asio::awaitable<Result<OpenedExec>> open_exec_channel(LockedSessionRegistry& sessions, std::string id,
                                                      std::string command, std::chrono::milliseconds limit);

// Signals the remote command (TERM) and sends the close request, waiting at most 500 ms for
// both, then for the channel's end at most 500 ms more; what happens meanwhile is dropped.
asio::awaitable<void> close_exec_channel(ssh::Channel& channel);

// A stop signal: completes when the run must stop (the client left, the task was cancelled).
using ExecStopSignal = std::function<asio::awaitable<void>()>;

struct StreamExecOutcome {
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;
  bool timed_out = false;
  bool output_limited = false;
  bool cancelled = false;  // the stop signal came first; the channel was sent a close
};

// open_exec_channel, then the pump raced against `stop`; a stop, a time-out or the sink's stop
// closes the channel (close_exec_channel). The failures are open_exec_channel's. The caller's
// executor must be a strand (both racers resume on it).
asio::awaitable<Result<StreamExecOutcome>> stream_exec_on_session(LockedSessionRegistry& sessions, std::string id,
                                                                  std::string command,
                                                                  std::chrono::milliseconds limit,
                                                                  const ExecOutputSink& sink,
                                                                  const ExecStopSignal& stop);

// The collecting sink of exec_on_session: both streams under one budget; what does not fit is
// dropped and marks the output truncated, and reading goes on to the end.
ExecOutputSink collecting_sink(ExecOutput& output);

}  // namespace otl::session
