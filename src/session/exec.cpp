/*
 * Runs one remote command: opens a channel, pumps its events into a byte-limited buffer and
 * converts what was collected into a result. The command request and the pump share one deadline;
 * a timeout in either closes the channel and discards partial output. Exceeding the byte limit
 * only truncates, because the collecting sink never tells the pump to stop.
 */
#include "otl/session/exec.hpp"

#include "otl/core/error.hpp"
#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/session/exec_pump.hpp"

namespace otl::session {

asio::awaitable<Result<ExecResult>> exec_on_session(LockedSessionRegistry& sessions, std::string id, std::string command,
                                                    std::optional<std::uint64_t> timeout_ms,
                                                    std::optional<std::uint64_t> max_bytes) {
  const ExecLimits limits = effective_exec_limits(timeout_ms, max_bytes);
  // Taken before the channel opens, so the duration includes session lookup and lock waits that
  // the deadline leaves out.
  const auto started = ExecClock::now();
  OTL_CO_ASSIGN(OpenedExec opened, co_await open_exec_channel(sessions, std::move(id), std::move(command),
                                                              std::chrono::milliseconds(limits.timeout_ms)));
  ExecOutput output(limits.max_bytes);
  bool timed_out = opened.timed_out;
  ExecPumpResult pumped;
  if (!timed_out) {
    const ExecOutputSink sink = collecting_sink(output);
    pumped = co_await pump_exec_channel(*opened.channel, opened.deadline, sink);
    timed_out = pumped.timed_out;
  }
  if (timed_out) {
    co_await close_exec_channel(*opened.channel);
    co_return err(coded("ETIMEDOUT", "command timed out after " + std::to_string(limits.timeout_ms) + " ms"));
  }

  ExecResult result;
  result.code = pumped.exit_code;
  result.signal = std::move(pumped.signal);
  // Decoded only after pumping, since a multi-byte character may be split across chunks.
  result.stdout_text = utf8_lossy(output.out);
  result.stderr_text = utf8_lossy(output.err);
  result.truncated = output.truncated;
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(ExecClock::now() - started).count());
  co_return result;
}

}  // namespace otl::session
