#pragma once
// Remote terminals: an interactive shell on a session channel of a live SSH session, streamed
// to the page. The connection's I/O thread sends the output as raw bytes on `onData`, all that
// came in one pass of its loop as one message, while the page's byte window has room, so a
// slow page slows the remote program rather than growing memory. Per open terminal one task
// runs, the channel pump: it reads the channel's other events and ends the terminal when the
// channel ends. Control messages go to `onControl`.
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
// The largest message of output (the I/O thread cuts what waited while the page was full):
// large enough that the page's per-message costs (window accounting, the
// acknowledgement, the emulator's write call) vanish beside the bytes, and far below the
// page's byte window.
inline constexpr std::size_t kDeliveryBytes = 256 * 1024;

class RemoteTerminal {
 public:
  // The gate of the terminal's output to the page: the I/O thread sends through it, and once
  // stopped (the pump ended, or a close is about to send its closing messages) nothing more
  // passes, so no output follows them.
  class Output {
   public:
    // False when stopped, or when the page took nothing (it stopped taking output).
    bool send(Channel& on_data, std::string bytes) {
      std::lock_guard lock(m_);
      if (stopped_) return false;
      if (on_data.send_bytes(std::move(bytes))) return true;
      page_gone_ = true;
      return false;
    }
    void stop() {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    bool page_gone() {
      std::lock_guard lock(m_);
      return page_gone_;
    }

   private:
    std::mutex m_;
    bool stopped_ = false;
    bool page_gone_ = false;
  };

  RemoteTerminal(std::string id, std::shared_ptr<ssh::Channel> channel, std::shared_ptr<Channel> on_control)
      : id_(std::move(id)), channel_(std::move(channel)), on_control_(std::move(on_control)) {}

  const std::string& id() const { return id_; }
  // The channel's writer: input, window changes and closing.
  const std::shared_ptr<ssh::Channel>& channel() const { return channel_; }
  const std::shared_ptr<Channel>& on_control() const { return on_control_; }
  std::atomic<bool>& closed_once() { return closed_once_; }
  const std::shared_ptr<Output>& output() const { return output_; }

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
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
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
