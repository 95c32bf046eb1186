#pragma once
// The event handler of one SSH connection: the host-key check of its hook and, for a session's
// target connection, forwarded-tcpip channels matched to the session's remote-forward
// listeners (filled by the forwards layer). A jump hop's handler has no listener list, so every
// forwarded channel a hop's server offers is refused.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "otl/ssh/connection.hpp"

namespace otl::ssh {

// Answers whether the server's key is accepted (see ConnectionHandler::check_host_key); runs on
// a thread of its own, so it may block (a keyring call) without stalling the connection's loop.
using HostKeyHook = std::function<Expected<void>(const HostKey&)>;

// What the handler needs of a remote-forward runtime; the forwards layer derives its runtime
// record from this.
class RemoteForwardListener {
 public:
  RemoteForwardListener(std::string bind_address, std::uint16_t port) : bind_address(std::move(bind_address)), port(port) {}
  virtual ~RemoteForwardListener() = default;
  // Starts the relay of an accepted forwarded channel to the forward's destination as a task
  // of its own and tracks it (aborting it at once if the forward began stopping meanwhile).
  // Called on the connection's I/O thread: it must only spawn, never wait.
  virtual void relay_forwarded_connection(std::shared_ptr<Channel> channel) = 0;

  const std::string bind_address;  // as registered with the server
  const std::uint16_t port;        // the bound port
  std::atomic<bool> stopping{false};
};

struct RemoteForwardListenerList {
  std::mutex mutex;
  std::vector<std::shared_ptr<RemoteForwardListener>> listeners;
};

// First listener with the port and the address byte for byte; else the only one on the port;
// else nothing (an ambiguous port is never guessed).
std::shared_ptr<RemoteForwardListener> find_remote_forward_listener(RemoteForwardListenerList& list,
                                                                    std::string_view address, std::uint16_t port);

class SshClientHandler : public ConnectionHandler {
 public:
  explicit SshClientHandler(HostKeyHook check, std::shared_ptr<RemoteForwardListenerList> listeners = nullptr)
      : check_(std::move(check)), listeners_(std::move(listeners)) {}

  Expected<void> check_host_key(const HostKey& key) override;
  ForwardedTcpipDecision on_forwarded_tcpip(const ForwardedTcpip& offer) override;

  const std::shared_ptr<RemoteForwardListenerList>& listeners() const { return listeners_; }

 private:
  HostKeyHook check_;
  std::shared_ptr<RemoteForwardListenerList> listeners_;
};

}  // namespace otl::ssh
