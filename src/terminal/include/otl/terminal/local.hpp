#pragma once
// Local terminals: the user's own shell on a pseudo-terminal of this machine, streamed to the
// page like a remote terminal. Per terminal two plain threads run: the reader copies the
// pseudo-terminal's output to `onData` (waiting for room in the page's byte window before each
// send, so a slow page holds the shell back), and the waiter reaps the shell and reports its end.
//
// The registry entry is the arbiter: whoever removes it ends the terminal, and only the waiter
// that removed the entry itself sends `exit` and `closed`.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "otl/state/app_state.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/lock.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/result.hpp"
#include "otl/terminal/records.hpp"

namespace otl::terminal {

inline constexpr std::size_t kLocalTerminalLimit = 8;
inline constexpr std::size_t kLocalReadBytes = 8192;
inline constexpr std::string_view kClosedWhileOpening = "The local terminal was closed while it was opening";

// The shell process as the killer and the waiter share it. The killer signals the shell's
// process group only while the shell has not been reaped, so a reused pid is never hit.
class LocalShellProcess : public std::enable_shared_from_this<LocalShellProcess> {
 public:
  explicit LocalShellProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Hang-up to the group now, kill after a short grace unless the shell has ended by then.
  void kill();
  // Called by the waiter once waitpid has returned.
  void mark_reaped();

 private:
  bool signal_group(int sig);
  pid_t pid_;
  std::mutex m_;
  std::condition_variable cv_;
  bool reaped_ = false;
};

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

// What a use of a slot found.
enum class SlotUse { used, empty, unusable };

// A value behind a plain lock that can be used in place or taken away. A use that left
// through an exception makes the slot unusable for every later use (taking still works).
template <class T>
class TakeSlot {
 public:
  void put(T value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }
  // Takes the value if the lock is free at this moment.
  std::optional<T> try_take() {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::exchange(value_, std::nullopt);
  }
  // Drops the value if the lock is free at this moment; false when it was busy.
  bool try_clear() {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    value_.reset();
    return true;
  }
  std::optional<T> take() {
    std::lock_guard lock(m_);
    return std::exchange(value_, std::nullopt);
  }
  // Runs f on the value under the lock.
  template <class F>
  SlotUse use(F&& f) {
    std::lock_guard lock(m_);
    if (unusable_) return SlotUse::unusable;
    if (!value_) return SlotUse::empty;
    try {
      f(*value_);
    } catch (...) {
      unusable_ = true;
      throw;
    }
    return SlotUse::used;
  }
  // The same; false when the value has been taken away (or the slot is unusable).
  template <class F>
  bool with(F&& f) {
    return use(std::forward<F>(f)) == SlotUse::used;
  }

 private:
  std::mutex m_;
  std::optional<T> value_;
  bool unusable_ = false;
};

class LocalTerminal final : public app::OpenLocalTerminal {
 public:
  LocalTerminal(std::string id, std::shared_ptr<Channel> on_data, std::shared_ptr<Channel> on_control)
      : id_(std::move(id)), on_data_(std::move(on_data)), on_control_(std::move(on_control)) {}

  // The reader itself may hold the last reference: its handle is let go, never joined.
  ~LocalTerminal() override {
    if (auto handle = reader_handle.take(); handle && handle->joinable()) handle->detach();
  }

  const std::string& id() const { return id_; }
  const std::shared_ptr<Channel>& on_data() const { return on_data_; }
  const std::shared_ptr<Channel>& on_control() const { return on_control_; }
  std::atomic<bool>& closed_once() { return closed_once_; }

  void close(std::string_view message, bool wait) override;

  // The optional pieces, each behind its own plain lock. A close only tries these locks and
  // skips a piece whose lock is busy, so it never waits on a blocked write or resize.
  TakeSlot<std::shared_ptr<LocalShellProcess>> killer;
  TakeSlot<Fd> writer;
  TakeSlot<Fd> master;
  TakeSlot<std::thread> reader_handle;

  void signal_reader_done();
  // True when the reader finished within the bound.
  bool wait_reader_done(std::chrono::milliseconds bound);

 private:
  std::string id_;
  std::shared_ptr<Channel> on_data_;
  std::shared_ptr<Channel> on_control_;
  std::atomic<bool> closed_once_{false};
  std::mutex done_m_;
  std::condition_variable done_cv_;
  bool reader_done_ = false;
};

// The shell to start: $SHELL when it names an executable regular file, else the account's
// login shell when executable, else /bin/sh.
std::string choose_local_shell(const char* env_shell, const char* account_shell);
// The shell's file name without leading hyphens, "sh" when nothing is left.
std::string local_shell_name(const std::string& shell_path);
// The shell's environment: `base` (NAME=value entries) with SHELL filled from the account when
// missing, TERM set, and `exe_dir` put in front of PATH when a regular file `otl` lies in it.
std::vector<std::string> local_shell_environment(const std::vector<std::string>& base, const std::string& exe_dir,
                                                 const char* account_shell);

// The command body of local_terminal_open.
Result<TerminalOpenResult> open_local_terminal(const std::shared_ptr<app::AppState>& state, std::uint32_t cols,
                                               std::uint32_t rows, std::shared_ptr<Channel> on_data,
                                               std::shared_ptr<Channel> on_control);

// Ends a local terminal whose registry entry the caller has already removed.
void close_local_terminal(LocalTerminal& terminal, std::string_view message, bool wait);
void emit_local_terminal_closed(LocalTerminal& terminal, std::string_view message);
// The terminal of an open entry; none for an opening entry or an unknown id.
std::shared_ptr<LocalTerminal> find_open_local_terminal(app::AppState& state, const std::string& id);

// Input and resize, on the terminal's writer and master slots (blocking: the write waits
// while the shell does not read its input). Failures are terminal error texts.
Result<void> write_local_terminal(LocalTerminal& terminal, const std::string& data);
Result<void> resize_local_terminal(LocalTerminal& terminal, TerminalSize size);

}  // namespace otl::terminal
