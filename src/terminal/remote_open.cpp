// Opening a remote terminal: the `terminal_open` command.
#include <atomic>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "otl/session/registry.hpp"
#include "otl/session/task_set.hpp"
#include "otl/terminal/remote.hpp"

namespace otl::terminal {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> next_terminal_number{1};

constexpr std::string_view kClosedWhileOpening = "not_found: The terminal was closed while it was opening";

// The channel open under the client handle's lock, run apart from the command so that its
// deadline also covers the wait for the lock. A result that comes after the deadline is
// closed at once.
struct ChannelOpen {
  std::mutex m;
  bool late = false;
  std::optional<ssh::Expected<std::shared_ptr<ssh::Channel>>> result;
};

asio::awaitable<void> open_channel_under_lock(std::shared_ptr<session::ClientHandle> client,
                                              std::shared_ptr<ChannelOpen> attempt) {
  auto held = co_await client->lock.lock();
  {
    std::lock_guard lock(attempt->m);
    if (attempt->late) co_return;
  }
  auto opened = co_await client->connection->open_session();
  std::lock_guard lock(attempt->m);
  if (attempt->late) {
    if (opened) (*opened)->close_now();
    co_return;
  }
  attempt->result.emplace(std::move(opened));
}

asio::awaitable<void> close_within_bound(std::shared_ptr<ssh::Channel> channel) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kChannelCloseBound);
  (void)co_await (channel->close() || timer.async_wait(asio::use_awaitable));
}

// Plain functions around the coroutines awaited below, so that no coroutine takes a
// by-value class argument inside a co_await expression (g++ 12 destroys such an argument
// twice).
asio::awaitable<void> close_bounded(const std::shared_ptr<ssh::Channel>& channel) { return close_within_bound(channel); }
asio::awaitable<void> undo_registration(const std::shared_ptr<app::AppState>& state, const std::string& id,
                                        const std::shared_ptr<OpenToken>& token) {
  return unregister_remote_terminal(state, id, token);
}

// One of the two shell requests; the pump reads what it answered. A refusal closes the
// channel, which ends the pump's reading.
asio::awaitable<void> shell_request(std::shared_ptr<ssh::Channel> channel, std::shared_ptr<detail::ShellRequests> out,
                                    std::optional<ssh::PtyRequest> pty) {
  // (Two statements: g++ 12 miscompiles co_await in both arms of a conditional.)
  ssh::Expected<void> answered;
  if (pty) {
    answered = co_await channel->request_pty(*pty);
  } else {
    answered = co_await channel->shell();
  }
  if (answered) co_return;
  const auto kind = answered.error().kind;
  if (kind == ssh::ErrorKind::closed || kind == ssh::ErrorKind::cancelled) co_return;
  {
    std::lock_guard lock(out->m);
    if (!out->refused) out->refused = std::string(kRejectedRequest);
  }
  channel->close_now();
}

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task) {
  auto body = [](asio::awaitable<void> task) -> asio::awaitable<void> {
    try {
      co_await std::move(task);
    } catch (...) {
    }
  };
  asio::co_spawn(ex, body(std::move(task)), asio::detached);
}

}  // namespace

asio::awaitable<Result<TerminalOpenResult>> open_remote_terminal(std::shared_ptr<app::AppState> state,
                                                                std::string connection_id, std::uint32_t cols,
                                                                std::uint32_t rows, std::shared_ptr<Channel> on_data,
                                                                std::shared_ptr<Channel> on_control) {
  const TerminalSize size = clamp_terminal_size(cols, rows);

  auto lookup = session::lookup_session(state->sessions, connection_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return err(std::move(found).error());
  const auto client = found->client;

  const std::string id = "term-" + std::to_string(next_terminal_number.fetch_add(1));
  auto token = std::make_shared<OpenToken>();

  {
    auto registry = co_await state->remote_terminals.lock();
    std::size_t on_connection = 0;
    for (const auto& [other, entry] : *registry) {
      if (entry->connection_id == connection_id) ++on_connection;
    }
    if (on_connection >= kTerminalsPerConnection) {
      co_return err("validation: each connection supports at most " + std::to_string(kTerminalsPerConnection) +
                    " terminals");
    }
    auto entry = std::make_shared<RemoteTerminalEntry>();
    entry->state = token;
    entry->connection_id = connection_id;
    registry->emplace(id, std::move(entry));
  }

  // The channel, confirmed within 12 s of now, the wait for the handle's lock included.
  std::shared_ptr<ssh::Channel> channel;
  {
    auto attempt = std::make_shared<ChannelOpen>();
    session::TaskSet opening(runtime().executor());
    opening.spawn(open_channel_under_lock(client, attempt));
    (void)co_await opening.wait(kChannelOpenBound);
    std::optional<ssh::Expected<std::shared_ptr<ssh::Channel>>> result;
    {
      std::lock_guard lock(attempt->m);
      attempt->late = true;
      result = std::move(attempt->result);
    }
    if (!result) {
      opening.abort();
      co_await undo_registration(state, id, token);
      co_return err("terminal: Timed out opening the terminal channel (the server did not answer)");
    }
    if (!*result) {
      co_await undo_registration(state, id, token);
      co_return err("terminal: Could not open terminal channel: " + result->error().message);
    }
    channel = std::move(**result);
  }

  // Still wanted: the entry is ours, the session is the same instance, nobody cancelled.
  {
    bool wanted;
    {
      auto registry = co_await state->remote_terminals.lock();
      auto it = registry->find(id);
      wanted = it != registry->end() && it->second->opening() == token && !token->cancelled.load();
    }
    if (wanted) {
      auto relookup = session::lookup_session(state->sessions, connection_id);
      auto again = co_await std::move(relookup);
      wanted = again && again->client == client;
    }
    if (!wanted) {
      co_await undo_registration(state, id, token);
      co_await close_bounded(channel);
      co_return err(std::string(kClosedWhileOpening));
    }
  }

  // The pseudo-terminal and the shell are asked for in this order without waiting for the
  // replies; the pump judges them. One strand keeps the two requests in order.
  if (!channel->is_open()) {
    co_await undo_registration(state, id, token);
    co_await close_bounded(channel);
    co_return err("terminal: Could not start the remote shell: SSH channel closed");
  }
  auto requests = std::make_shared<detail::ShellRequests>();
  {
    auto order = asio::make_strand(runtime().executor());
    ssh::PtyRequest pty;
    pty.cols = size.cols;
    pty.rows = size.rows;
    std::optional<ssh::PtyRequest> with_pty = pty;
    std::optional<ssh::PtyRequest> without_pty;
    spawn_detached(order, shell_request(channel, requests, with_pty));
    spawn_detached(order, shell_request(channel, requests, without_pty));
  }

  auto terminal = std::make_shared<RemoteTerminal>(id, channel, on_control);

  {
    bool published = false;
    {
      auto registry = co_await state->remote_terminals.lock();
      auto it = registry->find(id);
      if (it != registry->end() && it->second->opening() == token && !token->cancelled.load()) {
        it->second->state = terminal;
        published = true;
      }
    }
    if (!published) {
      co_await close_bounded(channel);
      co_return err(std::string(kClosedWhileOpening));
    }
  }

  send_terminal_control(*on_control, TerminalControl::started(id));

  auto pump = std::make_shared<session::TaskSet>(runtime().executor());
  pump->spawn(detail::pump_remote_terminal_channel(state, terminal, client->connection, on_data, requests));
  terminal->set_pump(pump);

  TerminalOpenResult result;
  result.terminal_id = id;
  result.cols = size.cols;
  result.rows = size.rows;
  co_return result;
}

}  // namespace otl::terminal
