#include "otl/session/exec.hpp"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/error.hpp"
#include "otl/core/result.hpp"
#include "otl/core/text.hpp"

namespace otl::session {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kEofGrace{250};
constexpr std::chrono::milliseconds kCloseBound{500};

// The next channel event, or nothing when the deadline came first.
asio::awaitable<std::optional<ssh::Expected<ssh::ChannelEvent>>> read_until(ssh::Channel& channel, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (channel.read() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

asio::awaitable<Result<ExecResult>> exec_on_session(LockedSessionRegistry& sessions, std::string id, std::string command,
                                                    std::optional<std::uint64_t> timeout_ms,
                                                    std::optional<std::uint64_t> max_bytes) {
  if (trim_unicode(command).empty()) co_return err(coded("validation", "Command must not be empty"));
  const ExecLimits limits = effective_exec_limits(timeout_ms, max_bytes);
  const auto started = Clock::now();
  OTL_CO_ASSIGN(SessionRef session, co_await lookup_session(sessions, id));

  std::shared_ptr<ssh::Channel> channel;
  Clock::time_point deadline;
  bool timed_out = false;
  {
    auto held = co_await session.client->lock.lock();
    auto opened = co_await session.client->connection->open_session();
    if (!opened) co_return err(coded("exec", "Could not open SSH channel: " + opened.error().message));
    channel = std::move(*opened);
    // The command's time runs from its request on, so a server slow to answer the request
    // counts against it too.
    deadline = Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto sent = co_await (channel->exec(command) || timer.async_wait(asio::use_awaitable));
    if (sent.index() == 1) {
      timed_out = true;
    } else if (auto& outcome = std::get<0>(sent); !outcome) {
      // Refused with a failure reply: nothing will run, so there is no output to wait for.
      if (outcome.error().kind == ssh::ErrorKind::denied) {
        co_return err(coded("exec", "Remote command execution was rejected by the server"));
      }
      co_return err(coded("exec", "Remote command execution failed: " + outcome.error().message));
    }
  }

  ExecOutput output(limits.max_bytes);
  std::optional<std::uint32_t> code;
  std::optional<std::string> signal;
  bool eof = false;
  for (bool reading = !timed_out; reading;) {
    auto event = co_await read_until(*channel, deadline);
    if (!event) {
      timed_out = !eof;
      break;
    }
    if (!event->ok()) break;  // the channel's stream ended
    auto& e = event->value();
    switch (e.kind) {
      case ssh::ChannelEvent::Kind::data: push_exec_output(output, e.data, ExecStream::out); break;
      case ssh::ChannelEvent::Kind::extended_data: push_exec_output(output, e.data, ExecStream::err); break;
      case ssh::ChannelEvent::Kind::exit_status: code = e.exit_status; break;
      case ssh::ChannelEvent::Kind::exit_signal: signal = exit_signal_name(e.signal); break;
      case ssh::ChannelEvent::Kind::eof:
        if (code || signal || eof) {
          reading = false;
          break;
        }
        eof = true;
        // A late exit report gets a short grace period.
        deadline = std::min(deadline, Clock::now() + kEofGrace);
        break;
      case ssh::ChannelEvent::Kind::closed: reading = false; break;
    }
  }

  if (timed_out) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kCloseBound);
    co_await (channel->close() || timer.async_wait(asio::use_awaitable));
    auto drain_until = Clock::now() + kCloseBound;
    for (;;) {
      auto event = co_await read_until(*channel, drain_until);
      if (!event || !event->ok() || event->value().kind == ssh::ChannelEvent::Kind::closed) break;
    }
    co_return err(coded("ETIMEDOUT", "command timed out after " + std::to_string(limits.timeout_ms) + " ms"));
  }

  ExecResult result;
  result.code = code;
  result.signal = std::move(signal);
  result.stdout_text = utf8_lossy(output.out);
  result.stderr_text = utf8_lossy(output.err);
  result.truncated = output.truncated;
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  co_return result;
}

}  // namespace otl::session
