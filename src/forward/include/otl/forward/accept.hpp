#pragma once
// The accept loop that tunnels and SOCKS5 proxies share: each client gets a task of its own in
// the runtime's connection table; the stop flag is read before each accept and after each
// registration; an accept failure ends the loop (the runtime stays registered until stopped).
#include <atomic>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "otl/forward/runtime.hpp"

namespace otl::forward {

using ServeClient = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

asio::awaitable<void> accept_connections(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                         std::shared_ptr<std::atomic<bool>> stop_flag,
                                         std::shared_ptr<ConnectionTaskMap> connections, ServeClient serve);

}  // namespace otl::forward
