/*
 * Runs a throwaway D-Bus session bus and, on request, a gnome-keyring on it, with all their files
 * in one temporary directory. The constructor lays out the directories, picks the keyring password
 * and waits for the bus; start_keyring hands that password to the daemon and waits until it
 * answers. Both daemons and the dbus-send calls get their surroundings from environment(), which
 * keeps them off the user's own bus and home. Freezing, thawing and locking need a keyring that
 * has been started.
 */
#include "private_session.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"

namespace otl::test {
namespace {

bool wait_until(std::chrono::milliseconds limit, auto condition) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Checks once more after the deadline, so a condition that came true during the last 50 ms sleep
  // still counts. The limit bounds when checks start, not how long one takes: a check begun at 9.9
  // of 10 seconds runs to its end.
  return condition();
}

}  // namespace

PrivateSession::PrivateSession() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "otl-bus-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // it creates the directory for the owner alone.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  for (auto sub : {"home/.local/share", "home/.config", "home/.cache", "run"}) std::filesystem::create_directories(dir_ / sub);
  // The XDG rules want the runtime directory accessible to its owner only.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  // 18 bytes encode to 24 base64 characters without padding. The password is kept as a member so
  // that a restarted keyring can unlock the same files.
  std::array<std::uint8_t, 18> pw{};
  if (!random_bytes(pw)) throw std::runtime_error("no random source");
  password_ = base64_encode(pw);

  auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // before the daemon reads it. It names no service directories, so the bus can't start a keyring
  // by itself.
  std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                      "<busconfig><type>session</type><listen>"
                                   << address_
                                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                      "<allow own=\"*\"/></policy></busconfig>\n";
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
      environment(), dir_ / "dbus.log", false);
  // The socket file appears when the daemon starts to listen, so clients started after this can
  // connect.
  if (!wait_until(std::chrono::seconds(10), [&] { return std::filesystem::exists(socket); })) {
    throw std::runtime_error("the private session bus did not come up");
  }
}

PrivateSession::~PrivateSession() {
  // The keyring is a client of the bus and stops first; the directory goes last, when neither
  // daemon uses it. The error_code overload keeps remove_all from throwing out of the destructor.
  keyring_.reset();
  bus_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Starts from the current environment so that settings such as PATH survive, then redirects what
// would lead to the user's own session.
Environment PrivateSession::environment() const {
  Environment env = current_environment();
  env.erase("DISPLAY");  // no bus autolaunch through X11
  env["DBUS_SESSION_BUS_ADDRESS"] = address_;
  env["HOME"] = (dir_ / "home").string();
  env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
  env["XDG_DATA_HOME"] = (dir_ / "home/.local/share").string();
  env["XDG_CONFIG_HOME"] = (dir_ / "home/.config").string();
  env["XDG_CACHE_HOME"] = (dir_ / "home/.cache").string();
  return env;
}

// Call stop_keyring before starting again: the new child is constructed before the assignment
// destroys an old one.
void PrivateSession::start_keyring() {
  keyring_ = std::make_unique<Child>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      environment(), dir_ / "keyring.log", true);
  keyring_->write_stdin(password_);
  // With --unlock the daemon reads the password up to end of input, so stdin has to be closed.
  keyring_->close_stdin();
  auto env = environment();
  // A running process is not yet a usable keyring. Without a default collection ReadAlias succeeds
  // with the path "/", so the reply must also name a collection.
  bool up = wait_until(std::chrono::seconds(10), [&] {
    auto r = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                          "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                         env, std::chrono::seconds(5));
    return r.status == 0 && r.out.find("/collection/") != std::string::npos;
  });
  if (!up) throw std::runtime_error("the private keyring did not come up");
}

void PrivateSession::stop_keyring() { keyring_.reset(); }

// keyring_ is null before start_keyring and after stop_keyring, so this and thaw_keyring belong
// between the two.
void PrivateSession::freeze_keyring() { ::kill(keyring_->pid(), SIGSTOP); }

void PrivateSession::thaw_keyring() { ::kill(keyring_->pid(), SIGCONT); }

// Addresses the login collection by its object path. With --print-reply, dbus-send waits for the
// answer, so the service has handled the request when this returns.
void PrivateSession::lock_keyring() {
  auto r = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/collection/login"},
                       environment(), std::chrono::seconds(10));
  if (r.status != 0) throw std::runtime_error("could not lock the private keyring");
}

}  // namespace otl::test
