// The two tasks of an open remote terminal: the channel pump and the output delivery.
#include <algorithm>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "otl/session/exec_output.hpp"
#include "otl/terminal/channel_room.hpp"
#include "otl/terminal/remote.hpp"
#include "wake.hpp"

namespace otl::terminal::detail {

using namespace asio::experimental::awaitable_operators;

namespace {

// Drops the queue's writing end however the pump leaves, so the delivery drains and ends.
struct WriterEnd {
  std::shared_ptr<ChunkQueue> queue;
  ~WriterEnd() { queue->close_writer(); }
};

}  // namespace

asio::awaitable<void> pump_remote_terminal_channel(std::shared_ptr<app::AppState> state,
                                                   std::shared_ptr<RemoteTerminal> terminal,
                                                   std::shared_ptr<ssh::Connection> connection,
                                                   std::shared_ptr<ChunkQueue> queue, std::shared_ptr<Latch> delivered,
                                                   std::shared_ptr<ShellRequests> requests) {
  WriterEnd writer{queue};
  auto channel = terminal->channel();
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> exit_signal;
  std::optional<std::string> failure;
  bool remote = false;
  for (bool reading = true; reading;) {
    // What the channel holds already comes over in one hand-off, each packet still its own
    // chunk on the queue.
    auto events = co_await channel->read_some(kReadBytes, kReadEvents);
    if (auto stop = co_await stop_requested(); stop) co_return;
    if (!events) break;  // the channel's stream is gone: transport
    for (auto& e : *events) {
      if (!reading) break;  // nothing after the end is looked at, as if it had not been read
      switch (e.kind) {
        case ssh::ChannelEvent::Kind::data:
        case ssh::ChannelEvent::Kind::extended_data: {
          auto pushed = co_await queue->push(std::move(e.data));
          if (pushed == ChunkQueue::Push::stopped) co_return;
          if (pushed == ChunkQueue::Push::reader_gone) reading = false;  // the page stopped taking output
          break;
        }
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

  // Every byte read so far reaches the page before any closing message.
  writer.queue->close_writer();
  co_await delivered->wait();
  if (auto stop = co_await stop_requested(); stop) co_return;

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

asio::awaitable<void> deliver_terminal_output(std::shared_ptr<ChunkQueue> queue, std::shared_ptr<Channel> on_data,
                                              std::shared_ptr<Latch> delivered) {
  try {
    for (;;) {
      // Room first: what queues meanwhile joins the next message.
      co_await wait_for_room(on_data);
      auto first = co_await queue->pop();
      if (!first) break;
      std::string message = std::move(*first);
      if (message.size() < kDeliveryBytes) {
        if (auto more = queue->try_pop()) {
          // Room for the whole message at once: below the mark plus one more chunk.
          message.reserve(kDeliveryBytes + std::max(kReadBytes, more->size()));
          message += *more;
          while (message.size() < kDeliveryBytes) {
            auto next = queue->try_pop();
            if (!next) break;
            message += *next;
          }
        }
      }
      if (!on_data->send_bytes(std::move(message))) {
        queue->close_reader();
        break;
      }
    }
  } catch (...) {
    queue->close_reader();
  }
  delivered->set();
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
