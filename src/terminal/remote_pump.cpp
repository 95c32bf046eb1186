// The task of an open remote terminal: the channel pump, which also delivers the output.
#include <algorithm>
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "otl/session/exec_output.hpp"
#include "otl/terminal/channel_room.hpp"
#include "otl/core/wake.hpp"
#include "otl/terminal/remote.hpp"

namespace otl::terminal::detail {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pump_remote_terminal_channel(std::shared_ptr<app::AppState> state,
                                                   std::shared_ptr<RemoteTerminal> terminal,
                                                   std::shared_ptr<ssh::Connection> connection,
                                                   std::shared_ptr<Channel> on_data,
                                                   std::shared_ptr<ShellRequests> requests) {
  auto channel = terminal->channel();
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> exit_signal;
  std::optional<std::string> failure;
  bool remote = false;
  // The output goes to the page from the connection's I/O thread, everything of one pass of its
  // loop as one message, while the page's window has room; while it has none the data waits
  // inside the engine and the SSH window holds the host back. Once the pump has stopped, or
  // the terminal was closed, nothing more is sent.
  auto output = terminal->output();
  channel->deliver_data_to({[output, on_data](std::string bytes) { return output->send(*on_data, std::move(bytes)); },
                            [on_data](std::function<void()> wake) { return room_or_wake(on_data, std::move(wake)); },
                            kDeliveryBytes});
  struct StopOutput {
    std::shared_ptr<RemoteTerminal::Output> output;
    ~StopOutput() { output->stop(); }
  } stop_output{output};
  for (bool reading = true; reading;) {
    if (auto stop = co_await otl::detail::stop_requested(); stop) co_return;
    auto events = co_await channel->read_queued(kDeliveryBytes);
    if (auto stop = co_await otl::detail::stop_requested(); stop) co_return;
    if (!events) break;  // the channel's stream is gone: transport
    if (output->page_gone()) break;  // the page stopped taking output
    for (auto& e : *events) {
      if (!reading) break;  // nothing after the end is looked at, as if it had not been read
      switch (e.kind) {
        case ssh::ChannelEvent::Kind::data:
        case ssh::ChannelEvent::Kind::extended_data:
          break;  // none: the I/O thread takes all data, also what was queued before it did
        case ssh::ChannelEvent::Kind::exit_status: exit_code = e.exit_status; break;
        case ssh::ChannelEvent::Kind::exit_signal: exit_signal = session::exit_signal_name(e.signal); break;
        case ssh::ChannelEvent::Kind::eof:
          remote = true;
          reading = false;
          break;
        case ssh::ChannelEvent::Kind::closed: {
          // A refused request closes the channel from our side; a lost transport ends every
          // channel of the connection.
          std::lock_guard lock(requests->m);
          if (requests->refused) failure = *requests->refused;
          else remote = !connection->is_closed();
          reading = false;
          break;
        }
      }
    }
  }
  output->stop();

  // Every byte went to the page before any closing message: the I/O thread hands a pass's data
  // on before it queues the channel's end for the read above, and the gate is closed now.
  {
    auto registry = co_await state->remote_terminals.lock();
    auto it = registry->find(terminal->id());
    if (it == registry->end() || it->second->open() != terminal) co_return;  // a close took over
    registry->erase(it);
  }
  auto& control = *terminal->on_control();
  if (failure) {
    send_terminal_control(control, TerminalControl::error(terminal->id(), *failure));
    emit_terminal_closed_once(control, terminal->closed_once(), terminal->id(), kReasonRejected, *failure);
    auto finishing = finish_remote_channel(channel);
    co_await std::move(finishing);
    co_return;
  }
  if (exit_code || exit_signal) {
    send_terminal_control(control, TerminalControl::exit(terminal->id(), exit_code, exit_signal));
  }
  if (remote) {
    emit_terminal_closed_once(control, terminal->closed_once(), terminal->id(), kReasonRemote, kRemoteShellExited);
  } else {
    emit_terminal_closed_once(control, terminal->closed_once(), terminal->id(), kReasonTransport, kTransportClosed);
  }
}

asio::awaitable<void> finish_remote_channel(std::shared_ptr<ssh::Channel> channel) {
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, kChannelCloseBound);
    (void)co_await (channel->send_eof() || timer.async_wait(asio::use_awaitable));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, kChannelCloseBound);
  (void)co_await (channel->close() || timer.async_wait(asio::use_awaitable));
}

}  // namespace otl::terminal::detail
