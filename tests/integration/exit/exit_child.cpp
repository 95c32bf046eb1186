// A desktop back end that ends while work is in flight: it sets up an App on a data directory
// that remembers one saved connection, whose start-up reconnect first reads the connection's
// secrets through a keyring made slow, then meets a server that accepts the TCP connection and
// never says a word. The process ends in the middle (at the phase named on the command line)
// the way every program ends, and prints "ended" just before main returns.
//
// Usage: otl_exit_child <keyring|handshake> <data dir> <keyring delay in ms>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "otl/app/app.hpp"
#include "otl/core/program.hpp"
#include "otl/platform/keyring.hpp"

namespace {

using namespace otl;

// The real keyring, its first lookup held back: a keyring waiting on the user.
class SlowKeyring final : public platform::Keyring {
 public:
  SlowKeyring(platform::Keyring& real, std::chrono::milliseconds delay) : real_(real), delay_(delay) {}
  platform::KeyringResult<std::string> find(std::string_view service, std::string_view account) override {
    bool first = false;
    {
      std::lock_guard lock(m_);
      first = !entered_;
      entered_ = true;
      cv_.notify_all();
    }
    if (first) std::this_thread::sleep_for(delay_);
    return real_.find(service, account);
  }
  platform::KeyringResult<platform::KeyringDone> add(std::string_view s, std::string_view a, std::string_view v) override {
    return real_.add(s, a, v);
  }
  platform::KeyringResult<platform::KeyringDone> modify(std::string_view s, std::string_view a,
                                                        std::string_view v) override {
    return real_.modify(s, a, v);
  }
  platform::KeyringResult<platform::KeyringDone> remove(std::string_view s, std::string_view a) override {
    return real_.remove(s, a);
  }
  bool wait_entered(std::chrono::seconds bound) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return entered_; });
  }

 private:
  platform::Keyring& real_;
  std::chrono::milliseconds delay_;
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  begin_program();
  if (argc != 4) return 2;
  const std::string phase = argv[1];
  const std::filesystem::path dir = argv[2];
  const std::chrono::milliseconds delay(std::stoi(argv[3]));

  // The silent server: the kernel completes the TCP handshake, nobody ever answers.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listener");
    return 3;
  }
  const int port = ntohs(addr.sin_port);
  std::ofstream(dir / "config.json")
      << R"({"connections":[{"id":"conn-1700000000009-1","name":"silent","host":"127.0.0.1","port":)" << port
      << R"(,"username":"u","authType":"password","hasPassword":true}],"settings":{"activeSessions":["conn-1700000000009-1"]}})";

  auto slow = std::make_shared<SlowKeyring>(platform::keyring(), delay);
  platform::set_keyring_for_testing(slow);

  app::App app;
  ShellContext shell;
  shell.app_data_dir = [dir]() -> Result<std::string> { return dir.string(); };
  auto set_up = app::setup_app(app, shell);
  if (!set_up) {
    std::fprintf(stderr, "setup failed: %s\n", set_up.error().c_str());
    return 4;
  }

  if (!slow->wait_entered(std::chrono::seconds(30))) return 5;
  if (phase == "handshake") {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return 6;
    int peer = ::accept(listener, nullptr, nullptr);
    (void)peer;  // held open and never answered
  }
  // The end every program takes.
  const auto deadline = std::chrono::steady_clock::now() + kProgramEndBound;
  app::end_app(app, deadline);
  int code = end_program(0);
  std::printf("ended\n");
  std::fflush(stdout);
  return code;
}
