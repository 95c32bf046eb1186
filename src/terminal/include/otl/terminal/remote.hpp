#pragma once
// Remote terminals: an interactive shell on a session channel of a live SSH session, streamed
// to the page. Per open terminal one task runs, the channel pump: it takes everything the
// channel holds in one hand-off and sends it as raw bytes on `onData`, waiting for room in the
// page's byte window first, so a slow page slows the remote program rather than growing
// memory. Control messages go to `onControl`.
//
// The registry entry is the arbiter: whoever removes it ends the terminal (a failed open, a
// close command, the session teardown, or the pump when the channel ends), and only the
// remover sends the closing messages.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/session/task_set.hpp"
#include "otl/ssh/channel.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/terminal/records.hpp"

namespace otl::terminal {

inline constexpr std::chrono::seconds kChannelOpenBound{12};
inline constexpr std::chrono::seconds kChannelCloseBound{5};
inline constexpr std::chrono::seconds kPumpStopBound{1};
// The most the pump takes from the channel in one hand-off, and so the largest message: large
// enough that the page's per-message costs (window accounting, the acknowledgement, the
// emulator's write call) vanish beside the bytes, and far below the page's byte window.
inline constexpr std::size_t kDeliveryBytes = 256 * 1024;

class RemoteTerminal {
 public:
  RemoteTerminal(std::string id, std::shared_ptr<ssh::Channel> channel, std::shared_ptr<Channel> on_control)
      : id_(std::move(id)), channel_(std::move(channel)), on_control_(std::move(on_control)) {}

  const std::string& id() const { return id_; }
  // The channel's writer: input, window changes and closing.
  const std::shared_ptr<ssh::Channel>& channel() const { return channel_; }
  const std::shared_ptr<Channel>& on_control() const { return on_control_; }
  std::atomic<bool>& closed_once() { return closed_once_; }

  void set_pump(std::shared_ptr<session::TaskSet> pump) {
    std::lock_guard lock(pump_mutex_);
    pump_ = std::move(pump);
  }
  // Leaves nothing behind.
  std::shared_ptr<session::TaskSet> take_pump() {
    std::lock_guard lock(pump_mutex_);
    return std::exchange(pump_, nullptr);
  }

 private:
  std::string id_;
  std::shared_ptr<ssh::Channel> channel_;
  std::shared_ptr<Channel> on_control_;
  std::atomic<bool> closed_once_{false};
  std::mutex pump_mutex_;
  std::shared_ptr<session::TaskSet> pump_;
};

struct RemoteTerminalEntry {
  // Opening (with its token) from the limit check until the shell was requested, then Open.
  std::variant<std::shared_ptr<OpenToken>, std::shared_ptr<RemoteTerminal>> state;
  std::string connection_id;

  std::shared_ptr<OpenToken> opening() const;
  std::shared_ptr<RemoteTerminal> open() const;
};

// Whether the remote registry holds the id, opening or open. It decides between the remote
// and the local path of the terminal commands: an id found nowhere takes the local path.
asio::awaitable<bool> is_remote_terminal_id(std::shared_ptr<app::AppState> state, std::string id);
// The open terminal of the id, or nothing (absent or still opening).
asio::awaitable<std::shared_ptr<RemoteTerminal>> find_open_remote_terminal(std::shared_ptr<app::AppState> state,
                                                                           std::string id);

// The `terminal_open` command: a failure is a terminal error text for map_terminal_error.
asio::awaitable<Result<TerminalOpenResult>> open_remote_terminal(std::shared_ptr<app::AppState> state,
                                                                std::string connection_id, std::uint32_t cols,
                                                                std::uint32_t rows, std::shared_ptr<Channel> on_data,
                                                                std::shared_ptr<Channel> on_control);

// Removes the entry only while it is still opening with this very token.
asio::awaitable<void> unregister_remote_terminal(std::shared_ptr<app::AppState> state, std::string id,
                                                 std::shared_ptr<OpenToken> token);

// Sends `closed` once, stops the pump (at most 1 s) and closes the channel (at most 5 s).
// The caller has already removed the registry entry.
asio::awaitable<void> close_remote_terminal(std::shared_ptr<RemoteTerminal> terminal, std::string_view reason,
                                            std::string_view message);
// The same with "The SSH session ended", within 5 s in all.
asio::awaitable<void> close_terminal_on_session_end(std::shared_ptr<RemoteTerminal> terminal);
// The same with "Application is closing terminals", within 5 s in all.
asio::awaitable<void> close_terminal_on_close_all(std::shared_ptr<RemoteTerminal> terminal);

// The session teardown's step: takes the connection's entries out, closes the open ones side
// by side (5 s) and only drops those still opening (their open fails at its next check).
asio::awaitable<void> close_connection_terminals(std::shared_ptr<app::AppState> state, std::string connection_id);

namespace detail {
// What the pump learns of the pseudo-terminal and shell requests, which it did not await.
struct ShellRequests {
  std::mutex m;
  std::optional<std::string> refused;
};
asio::awaitable<void> pump_remote_terminal_channel(std::shared_ptr<app::AppState> state,
                                                   std::shared_ptr<RemoteTerminal> terminal,
                                                   std::shared_ptr<ssh::Connection> connection,
                                                   std::shared_ptr<Channel> on_data,
                                                   std::shared_ptr<ShellRequests> requests);
// End-of-file, then close, each within 5 s; failures are ignored.
asio::awaitable<void> finish_remote_channel(std::shared_ptr<ssh::Channel> channel);
}  // namespace detail

}  // namespace otl::terminal
