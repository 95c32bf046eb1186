#include "otl/session/exec_pump.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/error.hpp"
#include "otl/core/text.hpp"

namespace otl::session {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds kEofGrace{250};
constexpr std::chrono::milliseconds kCloseBound{500};

// A read in a form a spawned coroutine can answer (its result must have an empty state).
asio::awaitable<std::optional<ssh::Expected<ssh::ChannelEvent>>> read_one(ssh::Channel& channel) {
  co_return co_await channel.read();
}

// The next channel event, or nothing when the deadline came first. The group waits for both
// sides: a read that had already taken its event when the timer fired still hands it over
// (an operator that keeps only the winner would drop the command's last output or its exit).
asio::awaitable<std::optional<ssh::Expected<ssh::ChannelEvent>>> read_until(ssh::Channel& channel,
                                                                            ExecClock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, thrown, event, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, read_one(channel), asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (thrown) {
    if (timer_error) std::rethrow_exception(thrown);
    co_return std::nullopt;  // the read was cut off by the deadline before it took anything
  }
  if (!event || (!event->ok() && event->error().kind == ssh::ErrorKind::cancelled)) co_return std::nullopt;
  co_return std::move(event);
}

}  // namespace

asio::awaitable<ExecPumpResult> pump_exec_channel(ssh::Channel& channel, ExecClock::time_point deadline,
                                                  const ExecOutputSink& sink) {
  ExecPumpResult r;
  bool eof = false;
  for (;;) {
    auto event = co_await read_until(channel, deadline);
    if (!event) {
      r.timed_out = !eof;
      break;
    }
    if (!event->ok()) break;  // the channel's messages ended
    auto& e = event->value();
    switch (e.kind) {
      case ssh::ChannelEvent::Kind::data:
      case ssh::ChannelEvent::Kind::extended_data:
        if (sink(e.data, e.kind == ssh::ChannelEvent::Kind::extended_data) == SinkAnswer::stop) {
          r.output_limited = true;
          co_return r;
        }
        continue;
      case ssh::ChannelEvent::Kind::exit_status: r.exit_code = e.exit_status; continue;
      case ssh::ChannelEvent::Kind::exit_signal: r.signal = exit_signal_name(e.signal); continue;
      case ssh::ChannelEvent::Kind::eof:
        if (eof || r.exit_code || r.signal) co_return r;
        eof = true;
        // A late exit report gets a short grace period.
        deadline = std::min(deadline, ExecClock::now() + kEofGrace);
        continue;
      case ssh::ChannelEvent::Kind::closed: co_return r;
    }
  }
  co_return r;
}

asio::awaitable<Result<OpenedExec>> open_exec_channel(LockedSessionRegistry& sessions, std::string id,
                                                      std::string command, std::chrono::milliseconds limit) {
  if (trim_unicode(command).empty()) co_return err(coded("validation", "Command must not be empty"));
  OTL_CO_ASSIGN(SessionRef session, co_await lookup_session(sessions, id));
  OpenedExec opened;
  auto held = co_await session.client->lock.lock();
  auto channel = co_await session.client->connection->open_session();
  if (!channel) co_return err(coded("exec", "Could not open SSH channel: " + channel.error().message));
  opened.channel = std::move(*channel);
  // The command's time runs from its request on, so a server slow to answer the request
  // counts against it too (and one that never answers is bounded).
  opened.deadline = ExecClock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor, opened.deadline);
  auto sent = co_await (opened.channel->exec(std::move(command)) || timer.async_wait(asio::use_awaitable));
  if (sent.index() == 1) {
    opened.timed_out = true;
  } else if (auto& outcome = std::get<0>(sent); !outcome) {
    // Refused with a failure reply: nothing will run, so there is no output to wait for.
    if (outcome.error().kind == ssh::ErrorKind::denied) {
      co_return err(coded("exec", "Remote command execution was rejected by the server"));
    }
    co_return err(coded("exec", "Remote command execution failed: " + outcome.error().message));
  }
  co_return opened;
}

asio::awaitable<void> close_exec_channel(ssh::Channel& channel) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kCloseBound);
  // Closing the channel alone leaves a command that neither reads nor writes running on the
  // host; the signal ends it (a server that refuses signals still gets the close).
  co_await (channel.signal("TERM") || timer.async_wait(asio::use_awaitable));
  co_await (channel.close() || timer.async_wait(asio::use_awaitable));
  const auto drain_until = ExecClock::now() + kCloseBound;
  for (;;) {
    auto event = co_await read_until(channel, drain_until);
    if (!event || !event->ok() || event->value().kind == ssh::ChannelEvent::Kind::closed) break;
  }
}

asio::awaitable<Result<StreamExecOutcome>> stream_exec_on_session(LockedSessionRegistry& sessions, std::string id,
                                                                  std::string command,
                                                                  std::chrono::milliseconds limit,
                                                                  const ExecOutputSink& sink,
                                                                  const ExecStopSignal& stop) {
  OTL_CO_ASSIGN(OpenedExec opened, co_await open_exec_channel(sessions, std::move(id), std::move(command), limit));
  StreamExecOutcome out;
  if (opened.timed_out) {
    out.timed_out = true;
    co_await close_exec_channel(*opened.channel);
    co_return out;
  }
  auto first = co_await (pump_exec_channel(*opened.channel, opened.deadline, sink) || stop());
  if (first.index() == 1) {
    out.cancelled = true;
    co_await close_exec_channel(*opened.channel);
    co_return out;
  }
  auto& pumped = std::get<0>(first);
  out.exit_code = pumped.exit_code;
  out.signal = std::move(pumped.signal);
  out.timed_out = pumped.timed_out;
  out.output_limited = pumped.output_limited;
  if (out.timed_out || out.output_limited) co_await close_exec_channel(*opened.channel);
  co_return out;
}

ExecOutputSink collecting_sink(ExecOutput& output) {
  return [&output](std::string_view bytes, bool is_stderr) {
    push_exec_output(output, bytes, is_stderr ? ExecStream::err : ExecStream::out);
    return SinkAnswer::go_on;
  };
}

}  // namespace otl::session
