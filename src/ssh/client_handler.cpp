/*
 * Answers what the server presents: its host key goes to the configured hook, and a forwarded
 * connection to the listener it matches. Without a hook or a match the answer is a refusal.
 */
#include "otl/ssh/client_handler.hpp"

namespace otl::ssh {

std::shared_ptr<RemoteForwardListener> find_remote_forward_listener(RemoteForwardListenerList& list,
                                                                    std::string_view address, std::uint16_t port) {
  std::lock_guard lock(list.mutex);
  std::shared_ptr<RemoteForwardListener> only;
  int on_port = 0;
  for (const auto& l : list.listeners) {
    if (l->port != port) continue;
    if (l->bind_address == address) return l;
    ++on_port;
    only = l;
  }
  return on_port == 1 ? only : nullptr;
}

Expected<void> SshClientHandler::check_host_key(const HostKey& key) {
  // Without a hook nothing vouches for the key.
  if (!check_) return make_error(ErrorKind::host_key, "no host-key check configured");
  return check_(key);
}

ForwardedTcpipDecision SshClientHandler::on_forwarded_tcpip(const ForwardedTcpip& offer) {
  if (!listeners_) return ForwardedTcpipDecision::refuse();
  // Checked before the narrowing below, which would turn 65558 into port 22.
  if (offer.connected_port > 65535) return ForwardedTcpipDecision::refuse();
  auto runtime = find_remote_forward_listener(*listeners_, offer.connected_address,
                                              static_cast<std::uint16_t>(offer.connected_port));
  if (!runtime || runtime->stopping.load(std::memory_order_acquire)) return ForwardedTcpipDecision::refuse();
  return ForwardedTcpipDecision::accept([runtime](std::shared_ptr<Channel> channel) {
    if (runtime->stopping.load(std::memory_order_acquire)) {
      channel->close_now();  // confirmed just before the stop: dropped, nothing relayed
      return;
    }
    runtime->relay_forwarded_connection(std::move(channel));
  });
}

}  // namespace otl::ssh
