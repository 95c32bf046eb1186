// Input, resize, close and close-all for terminals of either kind.
#include "otl/terminal/commands.hpp"

#include <optional>
#include <vector>

#include "otl/session/task_set.hpp"
#include "otl/terminal/local.hpp"
#include "otl/terminal/remote.hpp"

namespace otl::terminal {

using namespace std::chrono_literals;

namespace {

// Carries out input, resize, close and close-all for terminals found by id, looking in the remote
// registry before the local one. Remote work is awaited on the terminal's channel, while local
// writes and closes block and so run as jobs on the blocking pool. Both closes take entries out of
// the registry under its lock and end the terminals after releasing it, so later lookups no longer
// find them. An entry that is still opening has nothing to end and is only flagged as cancelled.
constexpr std::string_view kRemoteNotFound = "not_found: Terminal not found or still opening";
constexpr std::string_view kLocalNotFound = "not_found: Local terminal not found or still opening";
// A guard for close-all's local phase: each close waits at most 2 s for its reader, but its
// job may first queue behind other work on the blocking pool.
constexpr auto kLocalCloseGuard = 10s;

// The queue's single writer is the only one writing, so the writes take no lock of their own.
asio::awaitable<Result<void>> write_remote(std::shared_ptr<RemoteTerminal> terminal, std::string data) {
  if (data.empty()) co_return ok();
  auto writing = terminal->channel()->write(std::move(data));
  auto written = co_await std::move(writing);
  if (!written) co_return err("terminal: Could not write to the terminal: " + written.error().message);
  co_return ok();
}

asio::awaitable<Result<void>> write_local(std::shared_ptr<LocalTerminal> terminal, std::string data) {
  // The job owns the bytes and a reference to the terminal, so both outlive the registry entry if
  // a close removes it while the write is blocked.
  auto write = [terminal, data = std::move(data)] { return write_local_terminal(*terminal, data); };
  // Exceptions from the job become error texts here, so the caller sees a single kind of failure.
  try {
    co_return co_await runtime().run_blocking(std::move(write));
  } catch (const std::exception& e) {
    co_return err(std::string("terminal: Local terminal writer task failed: ") + e.what());
  } catch (...) {
    co_return err("terminal: Local terminal writer task failed: unknown failure");
  }
}

// One look at the registries: the writer of the open remote or local terminal of that id, or
// one that answers not found.
asio::awaitable<AdmittedWrite::Writer> open_terminal_writer(std::shared_ptr<app::AppState> state,
                                                             std::string terminal_id) {
  std::shared_ptr<RemoteTerminal> remote;
  bool remote_id = false;
  {
    auto registry = co_await state->remote_terminals.lock();
    if (auto it = registry->find(terminal_id); it != registry->end()) {
      // Remembers that the id is remote even when `open()` gives nothing, so a terminal still
      // opening answers with the remote error and is not looked up among the local ones.
      remote_id = true;
      remote = it->second->open();
    }
  }
  if (remote) {
    // The writer is returned after the registry lock is released, so a slow write does not hold up
    // other terminals. It keeps its own reference to the terminal.
    co_return [remote](std::string data) { return write_remote(remote, std::move(data)); };
  }
  if (remote_id) {
    co_return [](std::string) -> asio::awaitable<Result<void>> { co_return err(std::string(kRemoteNotFound)); };
  }
  if (auto local = find_open_local_terminal(*state, terminal_id)) {
    co_return [local](std::string data) { return write_local(local, std::move(data)); };
  }
  co_return [](std::string) -> asio::awaitable<Result<void>> { co_return err(std::string(kLocalNotFound)); };
}

// One local close of close-all, as a job of its own on the blocking pool; a failed job is
// ignored.
asio::awaitable<void> close_local_on_close_all(std::shared_ptr<app::OpenLocalTerminal> terminal) {
  auto close = [terminal] { terminal->close(kClosingLocalTerminals, true); };
  try {
    co_await runtime().run_blocking(std::move(close));
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<Result<void>> terminal_write_command(std::shared_ptr<app::AppState> state, std::string terminal_id,
                                                     std::shared_ptr<AdmittedWrite> write) {
  // The lookup is passed on as a callback, not done here; `settle` decides when it runs.
  auto settling = write->settle([state, terminal_id] { return open_terminal_writer(state, terminal_id); });
  co_return co_await std::move(settling);
}

asio::awaitable<Result<TerminalSize>> terminal_resize_command(std::shared_ptr<app::AppState> state,
                                                              std::string terminal_id, std::uint32_t cols,
                                                              std::uint32_t rows) {
  // Clamped before either path, so 0 x 5000 is applied and answered as 1 x 1000.
  const TerminalSize size = clamp_terminal_size(cols, rows);
  auto check = is_remote_terminal_id(state, terminal_id);
  const bool remote = co_await std::move(check);
  if (remote) {
    // This is a second look at the registry. A terminal closed since the first one ends as not
    // found and does not fall through to the local path.
    auto find = find_open_remote_terminal(state, terminal_id);
    auto terminal = co_await std::move(find);
    if (!terminal) co_return err(std::string(kRemoteNotFound));
    auto changing = terminal->channel()->window_change(size.cols, size.rows);
    auto changed = co_await std::move(changing);
    if (!changed) co_return err("terminal: Could not resize the terminal: " + changed.error().message);
    co_return size;
  }
  auto terminal = find_open_local_terminal(*state, terminal_id);
  if (!terminal) co_return err(std::string(kLocalNotFound));
  OTL_CO_TRY(resize_local_terminal(*terminal, size));
  co_return size;
}

asio::awaitable<void> terminal_close_command(std::shared_ptr<app::AppState> state, std::string terminal_id) {
  // The remote registry decides the path; taking the entry out there is the same look.
  std::shared_ptr<RemoteTerminalEntry> remote;
  {
    auto registry = co_await state->remote_terminals.lock();
    if (auto it = registry->find(terminal_id); it != registry->end()) {
      // Moving the entry out and erasing it under one lock means that of two concurrent closes
      // only one gets the entry; the other finds the id unknown.
      remote = std::move(it->second);
      registry->erase(it);
    }
  }
  if (remote) {
    if (auto terminal = remote->open()) {
      auto closing = close_remote_terminal(std::move(terminal), kReasonLocal, kTerminalClosed);
      co_await std::move(closing);
    } else if (auto token = remote->opening()) {
      // The opener checks this flag before it publishes the terminal, so nothing needs to be
      // waited for here.
      token->cancelled = true;
    }
    co_return;
  }
  std::optional<app::LocalTerminalEntry> local;
  // The guard lives only for this block, so the blocking close below runs without the registry
  // lock. If no guard is obtained, `local` stays empty and the command ends as for an unknown id.
  if (auto guard = state->local_terminals.lock()) {
    auto& map = **guard;
    if (auto it = map.find(terminal_id); it != map.end()) {
      local = std::move(it->second);
      map.erase(it);
    }
  }
  if (!local) co_return;
  if (!local->open) {
    local->cancel->store(true);
    co_return;
  }
  auto close = [terminal = local->open] { terminal->close(kTerminalClosed, true); };
  try {
    // A close reports no failure, so whatever the job throws is dropped; the entry is already gone
    // by then.
    co_await runtime().run_blocking(std::move(close));
  } catch (...) {
  }
}

asio::awaitable<std::size_t> terminal_close_all_command(std::shared_ptr<app::AppState> state) {
  std::size_t taken = 0;
  std::vector<std::shared_ptr<RemoteTerminal>> remote;
  {
    auto registry = co_await state->remote_terminals.lock();
    // Counts entries, not successful closes: two open and one opening remote terminal plus one
    // open local one answer 4, even if a close runs out of time.
    taken += registry->size();
    for (auto& [id, entry] : *registry) {
      if (auto terminal = entry->open()) {
        // The vector holds its own references, so the terminals survive the `clear` below and can
        // be closed once the lock is released.
        remote.push_back(std::move(terminal));
      } else if (auto token = entry->opening()) {
        token->cancelled = true;
      }
    }
    registry->clear();
  }
  if (!remote.empty()) {
    session::TaskSet closes(runtime().executor());
    // The closes run side by side under one shared bound, so many terminals take no longer than
    // the slowest allowed one. Those unfinished at the bound are aborted, and the local phase
    // starts either way.
    for (auto& terminal : remote) closes.spawn(close_terminal_on_close_all(terminal));
    const bool finished = co_await closes.wait(kChannelCloseBound);
    if (!finished) closes.abort();
  }

  std::vector<std::shared_ptr<app::OpenLocalTerminal>> local;
  if (auto guard = state->local_terminals.lock()) {
    auto& map = **guard;
    taken += map.size();
    for (auto& [id, entry] : map) {
      if (entry.open) {
        // Leaves the entry without its terminal, which is fine because the map is cleared under
        // the same lock.
        local.push_back(std::move(entry.open));
      } else {
        entry.cancel->store(true);
      }
    }
    map.clear();
  }
  if (!local.empty()) {
    session::TaskSet closes(runtime().executor());
    // Each job holds its own reference to its terminal. The result of the wait is ignored, so a
    // close that overruns the guard does not change the count returned.
    for (auto& terminal : local) closes.spawn(close_local_on_close_all(terminal));
    (void)co_await closes.wait(kLocalCloseGuard);
  }
  co_return taken;
}

}  // namespace otl::terminal
