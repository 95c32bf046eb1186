// Ending remote terminals from outside the pump: a close, close-all and the session teardown.
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "otl/session/task_set.hpp"
#include "otl/terminal/remote.hpp"

namespace otl::terminal {

using namespace asio::experimental::awaitable_operators;

// Null once the terminal is open, so callers can test the state without touching the variant.
std::shared_ptr<OpenToken> RemoteTerminalEntry::opening() const {
  auto* token = std::get_if<std::shared_ptr<OpenToken>>(&state);
  return token ? *token : nullptr;
}

std::shared_ptr<RemoteTerminal> RemoteTerminalEntry::open() const {
  auto* terminal = std::get_if<std::shared_ptr<RemoteTerminal>>(&state);
  return terminal ? *terminal : nullptr;
}

asio::awaitable<bool> is_remote_terminal_id(std::shared_ptr<app::AppState> state, std::string id) {
  auto registry = co_await state->remote_terminals.lock();
  co_return registry->contains(id);
}

asio::awaitable<std::shared_ptr<RemoteTerminal>> find_open_remote_terminal(std::shared_ptr<app::AppState> state,
                                                                           std::string id) {
  // The registry lock is held until the coroutine returns; the shared pointer keeps the terminal
  // alive after that.
  auto registry = co_await state->remote_terminals.lock();
  auto it = registry->find(id);
  if (it == registry->end()) co_return nullptr;
  co_return it->second->open();
}

asio::awaitable<void> unregister_remote_terminal(std::shared_ptr<app::AppState> state, std::string id,
                                                 std::shared_ptr<OpenToken> token) {
  auto registry = co_await state->remote_terminals.lock();
  auto it = registry->find(id);
  // An entry that has become open gives a null opening(), which does not match the caller's token,
  // so it stays.
  if (it != registry->end() && it->second->opening() == token) registry->erase(it);
}

asio::awaitable<void> close_remote_terminal(std::shared_ptr<RemoteTerminal> terminal, std::string_view reason,
                                            std::string_view message) {
  // Comes before the closed message. stop shares a mutex with send, so a send under way finishes
  // first and later ones are refused.
  terminal->output()->stop();
  emit_terminal_closed_once(*terminal->on_control(), terminal->closed_once(), terminal->id(), reason, message);
  // Taking the pump empties the slot, so a second closer does not abort or wait for it again.
  if (auto pump = terminal->take_pump()) {
    // The aborted pump sends nothing more.
    pump->abort();
    (void)co_await pump->wait(kPumpStopBound);
  }
  // Whichever finishes first cancels the other, so a server that does not answer the close costs
  // at most the bound.
  asio::steady_timer timer(co_await asio::this_coro::executor, kChannelCloseBound);
  (void)co_await (terminal->channel()->close() || timer.async_wait(asio::use_awaitable));
}

asio::awaitable<void> close_terminal_on_session_end(std::shared_ptr<RemoteTerminal> terminal) {
  // The steps inside may take 1 s for the pump and 5 s for the channel, 6 s together; the outer
  // bound cuts that to 5 s.
  auto closing = close_remote_terminal(terminal, kReasonLocal, kSessionEnded);
  (void)co_await session::run_bounded(std::move(closing), kChannelCloseBound);
}

asio::awaitable<void> close_terminal_on_close_all(std::shared_ptr<RemoteTerminal> terminal) {
  auto closing = close_remote_terminal(terminal, kReasonLocal, kClosingTerminals);
  (void)co_await session::run_bounded(std::move(closing), kChannelCloseBound);
}

asio::awaitable<void> close_connection_terminals(std::shared_ptr<app::AppState> state, std::string connection_id) {
  std::vector<std::shared_ptr<RemoteTerminal>> open;
  {
    // The lock covers only the removal. It is released before the closes are awaited, so a slow
    // server does not block other terminals' commands.
    auto registry = co_await state->remote_terminals.lock();
    for (auto it = registry->begin(); it != registry->end();) {
      if (it->second->connection_id != connection_id) {
        ++it;
        continue;
      }
      if (auto terminal = it->second->open()) open.push_back(std::move(terminal));
      // Erased whether open or opening. erase returns the next position, so the loop must not
      // advance as well.
      it = registry->erase(it);
    }
  }
  if (open.empty()) co_return;
  session::TaskSet closes(runtime().executor());
  // Run together, ten unresponsive terminals take about 5 s instead of 50.
  for (auto& terminal : open) closes.spawn(close_terminal_on_session_end(terminal));
  // Closes still running at the bound are aborted, so the teardown can go on.
  if (auto done = co_await closes.wait(kChannelCloseBound); !done) closes.abort();
}

}  // namespace otl::terminal
