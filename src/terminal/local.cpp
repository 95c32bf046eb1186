// Local terminals on pseudo-terminals of this machine.
#include "otl/terminal/local.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "otl/core/descriptors.hpp"
#include "otl/core/io.hpp"

// The process's own environment, which spawn_shell copies as the base of the shell's.
extern char** environ;

namespace otl::terminal {
namespace {

using namespace std::chrono_literals;

// How long the shell's group has to end after SIGHUP before SIGKILL follows.
constexpr auto kHangupGrace = 300ms;
// Bounds the wait for the reader's last output. A page without room can hold the reader in
// wait_room, and neither the waiter nor a close may hang on that.
constexpr auto kReaderWait = 2s;

// Incremented before use, so the first id is local-1. A failed open uses up its number too, which
// keeps a late cleanup from hitting another terminal's entry.
std::atomic<std::uint64_t> g_local_counter{0};

// strerrordesc_np returns null for a number it does not know, hence the fallback text.
std::string errno_text(int e) { return std::string(strerrordesc_np(e) ? strerrordesc_np(e) : "Unknown error"); }

// Null and empty paths are refused, so getenv and account_shell results can be passed in
// unchecked. The regular-file test matters because a directory usually passes X_OK as well.
bool is_executable_file(const char* path) {
  if (!path || !*path) return false;
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

// The result points into this thread's buffer and holds only until the next call on the same
// thread, so callers use or copy it at once. It is null when the lookup fails or the user has no
// entry.
const char* account_shell() {
  // getpwuid_r: other threads may use the password database at the same time.
  static thread_local std::vector<char> buf(16384);
  static thread_local struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return nullptr;
  return found->pw_shell;
}

// Empty when the link cannot be read; local_shell_environment then leaves PATH as it was.
std::string exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

void set_thread_name(const std::string& name) {
  // Linux keeps at most 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Undoes the reservation made by open_local_terminal. An entry that is already open, or that
// carries another token, stays.
void remove_if_opening(app::AppState& state, const std::string& id, const std::shared_ptr<std::atomic<bool>>& token) {
  auto guard = state.local_terminals.lock();
  if (!guard) return;
  auto& map = **guard;
  auto it = map.find(id);
  if (it != map.end() && !it->second.open && it->second.cancel == token) map.erase(it);
}

// Removes the entry of this very terminal; true when it was there.
bool remove_if_open(app::AppState& state, const LocalTerminal& terminal) {
  auto guard = state.local_terminals.lock();
  if (!guard) return false;
  auto& map = **guard;
  auto it = map.find(terminal.id());
  // Compares the object and not just the id. Whoever erases the entry has the right to finish the
  // terminal, so the waiter goes on only when this returns true.
  if (it == map.end() || it->second.open.get() != &terminal) return false;
  map.erase(it);
  return true;
}

// Body of the reader thread. It owns its own duplicate of the master, so dropping the terminal's
// master and writer does not cut off output still to be read.
void read_local_pty(std::shared_ptr<LocalTerminal> terminal, Fd reader) {
  set_thread_name("local-terminal-" + terminal->id());
  std::vector<char> buf(kLocalReadBytes);
  for (;;) {
    ssize_t n = read_some_retry(reader.get(), buf.data(), buf.size());
    if (n <= 0) break;  // EIO once the shell's side has closed
    // Waiting before the send holds back the next read as well. The pseudo-terminal then fills up
    // and the shell's writes block, so a slow page does not grow memory here.
    terminal->on_data()->wait_room();
    if (!terminal->on_data()->send_bytes(std::string(buf.data(), static_cast<std::size_t>(n)))) {
      // The page has gone: end the shell rather than read on into nothing.
      if (auto killer = terminal->killer.try_take(); killer && *killer) (*killer)->kill();
      break;
    }
  }
  // Reached on both ways out of the loop; wait_reader_done would otherwise run to its full bound.
  terminal->signal_reader_done();
}

std::string signal_text(int sig) {
  const char* d = ::sigdescr_np(sig);
  return d ? std::string(d) : "Signal " + std::to_string(sig);
}

// Body of the waiter thread, which reaps the shell and reports its end. It holds the state weakly,
// so a running shell does not keep the application state alive.
void wait_local_shell(std::shared_ptr<LocalTerminal> terminal, std::shared_ptr<LocalShellProcess> process,
                      std::weak_ptr<app::AppState> weak_state) {
  set_thread_name("local-terminal-waiter-" + terminal->id());
  int status = 0;
  const pid_t r = retry_eintr([&] { return ::waitpid(process->pid(), &status, 0); });
  // Set right after the wait, so that a pending kill wakes up and sends no SIGKILL to a pid the
  // system may have given to another process.
  process->mark_reaped();
  terminal->writer.try_take();
  // Tries to drop the master for about 250 ms (25 tries, 10 ms apart) and then goes on regardless,
  // so a busy slot cannot hold up the exit message.
  for (int i = 0; i < 25; ++i) {
    if (terminal->master.try_clear()) break;
    std::this_thread::sleep_for(10ms);
  }
  // What the shell wrote last is still in the terminal: the page gets it before the exit.
  terminal->wait_reader_done(kReaderWait);
  auto state = weak_state.lock();
  if (!state || !remove_if_open(*state, *terminal)) return;  // a close took over
  // The status means something only when waitpid returned this pid. After a failed wait the page
  // gets the closed message alone.
  if (r == process->pid()) {
    // A shell ended by SIGKILL is reported as code 1 with the signal's text, while one that ran
    // "exit 3" gives code 3 and no signal.
    if (WIFSIGNALED(status)) {
      send_terminal_control(*terminal->on_control(),
                            TerminalControl::exit(terminal->id(), 1, signal_text(WTERMSIG(status))));
    } else {
      send_terminal_control(*terminal->on_control(),
                            TerminalControl::exit(terminal->id(), static_cast<std::uint32_t>(WEXITSTATUS(status)),
                                                  std::nullopt));
    }
  }
  emit_local_terminal_closed(*terminal, kLocalShellExited);
}

struct Spawned {
  pid_t pid;
  Fd master;
};

// Starts the shell on a new pseudo-terminal and returns once exec has succeeded or failed. The
// child reports through a close-on-exec pipe: a successful exec closes it and the parent reads
// end-of-file, a failed one writes its errno first.
Result<Spawned> spawn_shell(TerminalSize size, const std::string& shell) {
  // Everything the child needs is built before the fork: only async-signal-safe calls follow.
  std::vector<std::string> base;
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  const char* acct = account_shell();
  auto env = local_shell_environment(base, exe_dir(), acct);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A leading dash in argv[0] is the convention that makes a shell start as a login shell:
  // /bin/bash runs as "-bash".
  std::string arg0 = "-" + std::filesystem::path(shell).filename().string();
  char* argv[] = {arg0.data(), nullptr};
  const char* home = ::getenv("HOME");
  std::string home_dir = home ? home : "";

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return err("terminal: Could not start the local shell: " + errno_text(errno));
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ws.ws_col = static_cast<unsigned short>(size.cols);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    // Saved first, because the closes below may change errno.
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err("terminal: Could not open a local PTY: " + errno_text(e));
  }
  if (pid == 0) {
    ::close(report[0]);
    // The program's own signal settings are not the shell's.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The shell gets its terminal and nothing else of ours: no listener, connection or file.
    close_descriptors_from(3, report[1]);
    // A failed chdir is ignored: the shell then starts in the program's current directory.
    if (home) (void)::chdir(home_dir.c_str());
    ::execve(shell.c_str(), argv, envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's write end is closed by now; with it open, the read below would never see
  // end-of-file after a successful exec.
  Fd master_fd(master);
  set_close_on_exec(master);
  int child_errno = 0;
  ssize_t n = read_some_retry(report[0], &child_errno, sizeof child_errno);
  ::close(report[0]);
  // Bytes arrive only when exec failed. The child is exiting with 127, so it is reaped here before
  // the error is returned.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return err("terminal: Could not start the local shell: " + errno_text(child_errno));
  }
  return Spawned{pid, std::move(master_fd)};
}

}  // namespace

// Setting -1 makes a second reset harmless; otherwise it could close a descriptor that has since
// been reused.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// forkpty makes the child a session and group leader, so its pid is also its group id and the
// negative pid reaches the whole group. Returns false, sending nothing, once the shell is marked
// reaped.
bool LocalShellProcess::signal_group(int sig) {
  std::lock_guard lock(m_);
  if (reaped_) return false;
  ::kill(-pid_, sig);
  return true;
}

// Sends SIGHUP, then SIGCONT so that stopped processes wake up and can act on it. It uses
// shared_from_this, so the object must be owned by a shared_ptr.
void LocalShellProcess::kill() {
  if (!signal_group(SIGHUP)) return;
  ::kill(-pid_, SIGCONT);
  // The grace runs on its own so that a close never waits for it.
  std::thread([self = shared_from_this()]() {
    std::unique_lock lock(self->m_);
    // The lock is held again when the wait ends, so mark_reaped cannot run between this test and
    // the SIGKILL.
    if (self->cv_.wait_for(lock, kHangupGrace, [&] { return self->reaped_; })) return;
    ::kill(-self->pid_, SIGKILL);
  }).detach();
}

void LocalShellProcess::mark_reaped() {
  std::lock_guard lock(m_);
  reaped_ = true;
  cv_.notify_all();
}

void LocalTerminal::close(std::string_view message, bool wait) { close_local_terminal(*this, message, wait); }

void LocalTerminal::signal_reader_done() {
  std::lock_guard lock(done_m_);
  reader_done_ = true;
  done_cv_.notify_all();
}

// Returns whether the reader finished in time. The flag is kept, so a call made after the reader
// ended returns true at once.
bool LocalTerminal::wait_reader_done(std::chrono::milliseconds bound) {
  std::unique_lock lock(done_m_);
  return done_cv_.wait_for(lock, bound, [&] { return reader_done_; });
}

// The environment's choice comes first, then the account's shell. The last resort is not checked,
// so if it is missing, spawn_shell reports the exec error.
std::string choose_local_shell(const char* env_shell, const char* acct) {
  if (is_executable_file(env_shell)) return env_shell;
  if (is_executable_file(acct)) return acct;
  return "/bin/sh";
}

// The name shown for the shell: "/bin/zsh" gives "zsh" and "-bash" gives "bash". A path with no
// file name, or one made only of dashes, gives "sh".
std::string local_shell_name(const std::string& shell_path) {
  std::string name = std::filesystem::path(shell_path).filename().string();
  auto first = name.find_first_not_of('-');
  name = first == std::string::npos ? std::string() : name.substr(first);
  return name.empty() ? "sh" : name;
}

// Copies the base without TERM and PATH and adds them again at the end, so each appears once with
// the intended value. SHELL is filled in from the account only when the base has none.
std::vector<std::string> local_shell_environment(const std::vector<std::string>& base, const std::string& dir,
                                                 const char* acct) {
  std::vector<std::string> env;
  std::optional<std::string> path;
  bool has_shell = false;
  for (const auto& e : base) {
    if (e.starts_with("TERM=")) continue;
    if (e.starts_with("PATH=")) {
      path = e.substr(5);
      continue;
    }
    if (e.starts_with("SHELL=")) has_shell = true;
    env.push_back(e);
  }
  if (!has_shell && acct) env.push_back(std::string("SHELL=") + acct);
  env.push_back("TERM=xterm-256color");
  std::error_code ec;
  if (!dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / "otl", ec)) {
    // With dir /opt/app and PATH /usr/bin this gives /opt/app:/usr/bin. For an empty PATH the
    // directory stands alone, since a trailing colon would add the current directory to the
    // search.
    env.push_back("PATH=" + (path && !path->empty() ? dir + ":" + *path : dir));
  } else if (path) {
    env.push_back("PATH=" + *path);
  }
  return env;
}

void emit_local_terminal_closed(LocalTerminal& terminal, std::string_view message) {
  emit_terminal_closed_once(*terminal.on_control(), terminal.closed_once(), terminal.id(), kReasonLocal, message);
}

// The slots are emptied as they are taken, so a second call finds nothing left to kill or drop,
// and closed_once keeps the message single. The caller removes the registry entry.
void close_local_terminal(LocalTerminal& terminal, std::string_view message, bool wait) {
  emit_local_terminal_closed(terminal, message);
  if (auto killer = terminal.killer.try_take(); killer && *killer) (*killer)->kill();
  terminal.writer.try_take();
  terminal.master.try_take();
  if (wait) terminal.wait_reader_done(kReaderWait);
  // Destroying a joinable std::thread ends the program, so the handle is detached. The thread
  // holds its own reference to the terminal and may outlive this call.
  if (auto handle = terminal.reader_handle.try_take(); handle && handle->joinable()) handle->detach();
}

// Null when the id is absent, still opening, or the registry cannot be locked. The shared pointer
// keeps the terminal usable after the lock is released.
std::shared_ptr<LocalTerminal> find_open_local_terminal(app::AppState& state, const std::string& id) {
  auto guard = state.local_terminals.lock();
  if (!guard) return nullptr;
  auto& map = **guard;
  auto it = map.find(id);
  if (it == map.end() || !it->second.open) return nullptr;
  return std::static_pointer_cast<LocalTerminal>(it->second.open);
}

Result<void> write_local_terminal(LocalTerminal& terminal, const std::string& data) {
  std::optional<int> failure;
  auto write_data = [&](Fd& fd) {
    if (int e = otl::write_all(fd.get(), data)) failure = e;
  };
  // The slot is empty once a close or the shell's exit has taken the writer; that is reported as
  // not_found rather than as a failed write.
  switch (terminal.writer.use(write_data)) {
    case SlotUse::unusable: return err("terminal: Local terminal writer is unavailable");
    case SlotUse::empty: return err("not_found: Local terminal is closing");
    case SlotUse::used: break;
  }
  // The writer is the descriptor itself: written bytes are already with the pseudo-terminal.
  if (failure) return err("terminal: Could not write to the local terminal: " + errno_text(*failure));
  return ok();
}

// Sets the size on the master; the kernel then signals the change to the foreground program. The
// casts keep values intact within the 1 to 1000 that clamp_terminal_size gives.
Result<void> resize_local_terminal(LocalTerminal& terminal, TerminalSize size) {
  std::optional<int> failure;
  auto resize = [&](Fd& fd) {
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(size.rows);
    ws.ws_col = static_cast<unsigned short>(size.cols);
    if (::ioctl(fd.get(), TIOCSWINSZ, &ws) != 0) failure = errno;
  };
  switch (terminal.master.use(resize)) {
    case SlotUse::unusable: return err("terminal: Local terminal master is unavailable");
    case SlotUse::empty: return err("not_found: Local terminal is closing");
    case SlotUse::used: break;
  }
  if (failure) return err("terminal: Could not resize the local terminal: " + errno_text(*failure));
  return ok();
}

// Reserves an entry under the limit, starts the shell without holding the registry lock, then
// publishes the terminal if the entry is still its own. A close can arrive in between, so
// publishing checks the entry and the token again.
Result<TerminalOpenResult> open_local_terminal(const std::shared_ptr<app::AppState>& state, std::uint32_t cols,
                                               std::uint32_t rows, std::shared_ptr<Channel> on_data,
                                               std::shared_ptr<Channel> on_control) {
  const auto size = clamp_terminal_size(cols, rows);
  const std::string id = "local-" + std::to_string(++g_local_counter);
  auto token = std::make_shared<std::atomic<bool>>(false);
  {
    auto guard = state->local_terminals.lock();
    if (!guard) return err(guard.error());
    auto& map = **guard;
    // Entries still opening count too, so simultaneous opens cannot pass the limit together.
    if (map.size() >= kLocalTerminalLimit) {
      return err("validation: at most " + std::to_string(kLocalTerminalLimit) + " local terminals can be open");
    }
    map[id] = app::LocalTerminalEntry{token, nullptr};
  }
  const std::string shell = choose_local_shell(::getenv("SHELL"), account_shell());
  // This text stays in place when something other than a std::exception is thrown below.
  Result<Spawned> spawned = err("terminal: Local PTY setup failed: unknown panic");
  try {
    spawned = spawn_shell(size, shell);
  } catch (const std::exception& e) {
    spawned = err(std::string("terminal: Local PTY setup failed: ") + e.what());
  } catch (...) {
  }
  if (!spawned) {
    remove_if_opening(*state, id, token);
    return err(spawned.error());
  }
  auto process = std::make_shared<LocalShellProcess>(spawned->pid);
  // For failures before the waiter thread exists. kill returns at once, and the waitpid lasts
  // until the shell obeys SIGHUP or gets SIGKILL after the grace.
  auto kill_and_reap = [&] {
    process->kill();
    // Nobody else waits for this shell: reap it here so no zombie is left.
    ::waitpid(process->pid(), nullptr, 0);
    process->mark_reaped();
  };
  // Reader, writer and master are separate descriptors of one terminal, so each can be dropped on
  // its own. Close-on-exec keeps them out of shells started later.
  Fd reader(::fcntl(spawned->master.get(), F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0) {
    int e = errno;
    kill_and_reap();
    remove_if_opening(*state, id, token);
    return err("terminal: Could not read from the local PTY: " + errno_text(e));
  }
  Fd writer(::fcntl(spawned->master.get(), F_DUPFD_CLOEXEC, 0));
  if (writer.get() < 0) {
    int e = errno;
    kill_and_reap();
    remove_if_opening(*state, id, token);
    return err("terminal: Could not write to the local PTY: " + errno_text(e));
  }
  const std::string name = local_shell_name(shell);

  auto terminal = std::make_shared<LocalTerminal>(id, on_data, on_control);
  terminal->killer.put(process);
  terminal->writer.put(std::move(writer));
  terminal->master.put(std::move(spawned->master));
  bool published = false;
  {
    auto guard = state->local_terminals.lock();
    if (guard) {
      auto& map = **guard;
      auto it = map.find(id);
      if (it != map.end() && !it->second.open && it->second.cancel == token &&
          !token->load(std::memory_order_acquire)) {
        it->second.open = terminal;
        published = true;
      }
    }
  }
  if (!published) {
    kill_and_reap();
    return err("not_found: " + std::string(kClosedWhileOpening));
  }
  // Sent before either thread starts, so no exit or closed message from the waiter can come ahead
  // of it.
  send_terminal_control(*on_control, TerminalControl::started(id));
  try {
    terminal->reader_handle.put(std::thread(read_local_pty, terminal, std::move(reader)));
  } catch (const std::system_error& e) {
    // The page has already been told the terminal started, so this path must also send the closed
    // message. There is no reader to wait for, hence false.
    remove_if_open(*state, *terminal);
    kill_and_reap();
    close_local_terminal(*terminal, "Could not start the local terminal reader", false);
    return err(std::string("terminal: Could not start the local terminal reader: ") + e.what());
  }
  try {
    std::thread(wait_local_shell, terminal, process, std::weak_ptr<app::AppState>(state)).detach();
  } catch (const std::system_error& e) {
    remove_if_open(*state, *terminal);
    kill_and_reap();
    close_local_terminal(*terminal, "Could not start the local terminal waiter", false);
    return err(std::string("terminal: Could not start the local terminal waiter: ") + e.what());
  }
  return TerminalOpenResult{id, size.cols, size.rows, name};
}

}  // namespace otl::terminal
