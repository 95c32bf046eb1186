#pragma once
// The accept loop's state, shared by the host (which stops it) and the loop task.
#include <atomic>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "otl/agent/bridge_host.hpp"

namespace otl::agent::detail {

struct AcceptLoopState {
  AcceptLoopState(asio::any_io_executor ex, std::shared_ptr<BridgeDispatcher> d)
      : strand(asio::make_strand(ex)), acceptor(strand), dispatcher(std::move(d)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<BridgeDispatcher> dispatcher;
  std::shared_ptr<const BridgeContext> context;
  bool stopped = false;  // touched on the strand only
};

void spawn_bridge_accept_loop(std::shared_ptr<AcceptLoopState> loop);
// Closes the listener on the loop's strand; the loop then ends.
void stop_accept_loop(std::shared_ptr<AcceptLoopState> loop);

}  // namespace otl::agent::detail
