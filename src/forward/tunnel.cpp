#include "otl/forward/tunnel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "otl/core/clock.hpp"
#include "otl/core/descriptors.hpp"
#include "otl/core/error.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/forward/accept.hpp"
#include "otl/forward/hosts.hpp"
#include "otl/forward/relay.hpp"
#include "otl/forward/runtime.hpp"

namespace otl::forward {

namespace {

using asio::ip::tcp;

// The most taken from a new client before its channel is open.
constexpr std::size_t kFirstDataBytes = 64 * 1024;

bool is_loopback_bind_word(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

asio::awaitable<Result<store::ConnectionProfile>> load_profile(std::shared_ptr<app::AppState> state, std::string id) {
  auto read_profile = [state, id]() -> Result<store::ConnectionProfile> {
    OTL_ASSIGN(auto store, store::acquire_config_store(state->config_store));
    return store::find_connection_profile(*store, id);
  };
  co_return co_await runtime().run_blocking(std::move(read_profile));
}

Result<std::shared_ptr<tcp::acceptor>> bind_loopback(std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(runtime().executor());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) set_close_on_exec(acceptor->native_handle());
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(128, ec);
  // Non-blocking: the connection's I/O thread accepts on it without waiting.
  if (!ec) acceptor->non_blocking(true, ec);
  // Coded here, where the cause is known: a listener of this machine could not be opened.
  if (ec) return err(coded("forward", "Could not bind loopback tunnel: " + ec.message()));
  return acceptor;
}

// What the client has sent already (a request it wrote right after connecting), taken without
// waiting: it goes out with the channel's open instead of a trip between threads later. False
// when the client's connection failed.
bool take_sent(tcp::socket& client, std::string& data) {
  data.resize(kFirstDataBytes);
  std::error_code ec;
  // Left non-blocking: the relay's asynchronous reads and writes want it so anyway, and each
  // switch is a system call on the way to the channel's open.
  client.non_blocking(true, ec);
  std::size_t n = ec ? 0 : client.read_some(asio::buffer(data), ec);
  data.resize(ec ? 0 : n);
  // Nothing yet, or the end of its stream: the relay reads on and meets it.
  return !ec || ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::eof;
}

asio::awaitable<void> pump_tunnel_connection(tcp::socket client, std::shared_ptr<session::ClientHandle> handle,
                                             ForwardCounters counters, std::string host, std::uint16_t port) {
  std::string first;
  if (!take_sent(client, first)) co_return;  // the socket closes with the task
  const auto first_bytes = first.size();
  // The client's socket goes with the open: a short reply reaches it from the I/O thread, before
  // the relay has started.
  auto sink_counter = counters.bytes_down;
  auto open = open_direct_tcpip_bounded(handle, host, port, "127.0.0.1", 0, kChannelOpenBound, std::move(first),
                                        client.native_handle(), std::move(sink_counter));
  auto channel = co_await std::move(open);
  if (!channel) {
    // Refused, transport gone, or no answer in time: the client learns it by the close alone.
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
  counters.bytes_up->fetch_add(first_bytes);
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  auto relay = relay_socket_channel(std::move(client), channel, counters.bytes_up, counters.bytes_down, true);
  co_await std::move(relay);
}

// A client socket the engine hands over, on the runtime (its descriptor closed on a failure).
std::optional<tcp::socket> adopt_client(int fd) {
  tcp::socket client(runtime().executor());
  std::error_code ec;
  client.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return client;
}

// What the connection's I/O thread does with each client of the tunnel. The callbacks run on
// that thread and hold the session's handle weakly: the loop must not keep its own connection.
ssh::DirectTcpipService tunnel_service(const std::shared_ptr<session::ClientHandle>& handle,
                                       std::shared_ptr<std::atomic<bool>> stop_flag,
                                       std::shared_ptr<ConnectionTaskMap> connections, ForwardCounters counters,
                                       const std::string& host, std::uint16_t port) {
  std::weak_ptr<session::ClientHandle> weak = handle;
  ssh::DirectTcpipService service;
  service.host = host;
  service.port = port;
  service.originator_address = "127.0.0.1";
  service.originator_port = 0;
  service.bound = kChannelOpenBound;
  service.first_bytes = kFirstDataBytes;
  service.sink_counter = counters.bytes_down;
  // The same order as an open from the runtime: the client handle's lock, held until the answer.
  service.admit = [weak]() -> std::shared_ptr<void> {
    auto handle = weak.lock();
    if (!handle) return nullptr;
    auto guard = handle->lock.try_lock();
    if (!guard) return nullptr;
    return std::make_shared<AsyncMutex::Guard>(std::move(*guard));
  };
  // Behind another holder of the lock: this client waits for it on the runtime, as before.
  service.decline = [weak, stop_flag, connections, counters, host, port](int fd) {
    auto handle = weak.lock();
    auto client = adopt_client(fd);
    if (!client) return;
    if (!handle || stop_flag->load(std::memory_order_acquire)) return;  // the socket closes here
    connections->add_unless_stopped(*stop_flag,
                                    Task::spawn(pump_tunnel_connection(std::move(*client), handle, counters, host, port)));
  };
  service.opened = [stop_flag, connections, counters](int fd, std::shared_ptr<ssh::Channel> channel,
                                                      std::size_t first) {
    if (stop_flag->load(std::memory_order_acquire)) {
      ::close(fd);  // stopping: the channel closes with its last handle
      return;
    }
    counters.bytes_up->fetch_add(first);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto client = adopt_client(fd);
    if (!client) return;
    connections->add_unless_stopped(
        *stop_flag, Task::spawn(relay_socket_channel(std::move(*client), std::move(channel), counters.bytes_up,
                                                     counters.bytes_down, true)));
  };
  return service;
}

// The tunnel's accept task: its clients are accepted on the connection's I/O thread, where
// their opens start. Once the connection has ended, they are accepted here until the tunnel
// stops, each closed by its failed open.
asio::awaitable<void> serve_tunnel(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<std::atomic<bool>> stop_flag,
                                   std::shared_ptr<ConnectionTaskMap> connections,
                                   std::shared_ptr<session::ClientHandle> handle, ForwardCounters counters,
                                   std::string host, std::uint16_t port, ServeClient serve) {
  auto service = tunnel_service(handle, stop_flag, connections, counters, host, port);
  auto served = handle->connection->serve_direct_tcpip(listener->native_handle(), std::move(service));
  auto ended = co_await std::move(served);
  if (stop_flag->load(std::memory_order_acquire)) co_return;
  if (!ended && ended.error().kind == ssh::ErrorKind::cancelled) co_return;
  auto accept = accept_connections(listener, stop_flag, connections, serve);
  co_await std::move(accept);
}


}  // namespace

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> listener,
                                         std::shared_ptr<std::atomic<bool>> stop_flag,
                                         std::shared_ptr<ConnectionTaskMap> connections, ServeClient serve) {
  while (!stop_flag->load(std::memory_order_acquire)) {
    auto [ec, client] = co_await listener->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    set_close_on_exec(client.native_handle());
    if (stop_flag->load(std::memory_order_acquire)) {
      std::error_code ignored;
      client.close(ignored);
      break;
    }
    connections->add(Task::spawn(serve(std::move(client))));
  }
}

asio::awaitable<Result<TunnelInfo>> start_loopback_tunnel(std::shared_ptr<app::AppState> state,
                                                          std::string connection_id, std::string remote_host,
                                                          std::uint16_t local_port, std::uint16_t remote_port,
                                                          std::optional<std::string> forward_id) {
  const std::string host(trim_unicode(remote_host));
  if (host.empty()) co_return err("Remote host must not be empty");
  OTL_CO_TRY(validate_port(remote_port));

  auto operation = co_await state->forward_lock.lock();
  std::string runtime_id;
  if (forward_id && !trim_unicode(*forward_id).empty()) {
    auto loaded = load_profile(state, connection_id);
    OTL_CO_ASSIGN(auto profile, co_await std::move(loaded));
    OTL_CO_ASSIGN(auto definition, require_forward_definition(find_forward_definition(profile.forwards, *forward_id)));
    if (definition.type != "local" || !is_loopback_bind_word(definition.bind_host)) {
      co_return err("This forward definition is not a loopback local tunnel");
    }
    if (definition.bind_port != local_port || definition.dest_host != host || definition.dest_port != remote_port) {
      co_return err("Forward runtime parameters do not match its saved definition");
    }
    {
      auto map = co_await state->listener_forwards.lock();
      if (map->contains(*forward_id)) co_return err(std::string(kForwardAlreadyActive));
    }
    runtime_id = *forward_id;
  } else {
    runtime_id = "tunnel-" + std::to_string(next_process_counter());
  }

  OTL_CO_ASSIGN(auto listener, bind_loopback(local_port));
  std::error_code ec;
  auto bound = listener->local_endpoint(ec);
  if (ec) co_return err(ec.message());

  auto lookup = session::lookup_session(state->sessions, connection_id);
  OTL_CO_ASSIGN(auto session, co_await std::move(lookup));

  auto runtime_record = std::make_shared<ListenerRuntime>();
  runtime_record->connection_id = connection_id;
  runtime_record->listener = listener;
  runtime_record->bound_port = bound.port();
  runtime_record->is_socks = false;
  ServeClient serve = [handle = session.client, counters = runtime_record->counters, host,
                       remote_port](tcp::socket client) {
    return pump_tunnel_connection(std::move(client), handle, counters, host, remote_port);
  };
  auto accept = serve_tunnel(listener, runtime_record->stop_flag, runtime_record->connections, session.client,
                             runtime_record->counters, host, remote_port, serve);
  runtime_record->accept_task = Task::spawn(std::move(accept));
  {
    auto map = co_await state->listener_forwards.lock();
    (*map)[runtime_id] = runtime_record;
  }
  co_return TunnelInfo{runtime_id, bound.port()};
}

asio::awaitable<bool> tunnel_exists(std::shared_ptr<app::AppState> state, std::string id) {
  {
    auto map = co_await state->listener_forwards.lock();
    if (map->contains(id)) co_return true;
  }
  auto map = co_await state->remote_forwards.lock();
  co_return map->contains(id);
}

asio::awaitable<Result<void>> stop_tunnel(std::shared_ptr<app::AppState> state, std::string id) {
  std::shared_ptr<ListenerRuntime> listener;
  std::shared_ptr<RemoteForwardRuntime> remote;
  {
    auto operation = co_await state->forward_lock.lock();
    {
      auto map = co_await state->listener_forwards.lock();
      auto it = map->find(id);
      if (it != map->end()) {
        listener = std::move(it->second);
        map->erase(it);
      }
    }
    if (!listener) {
      auto map = co_await state->remote_forwards.lock();
      auto it = map->find(id);
      if (it != map->end()) {
        remote = std::move(it->second);
        map->erase(it);
      }
    }
  }
  if (listener) {
    auto stop = stop_listener_forward(listener);
    co_await std::move(stop);
    co_return ok();
  }
  if (remote) {
    auto stop = stop_remote_forward_runtime(remote);
    co_await std::move(stop);
    co_return ok();
  }
  co_return err(coded("not_found", kTunnelNotFound));
}

asio::awaitable<Result<void>> start_local_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                  store::ForwardDefinition definition) {
  if (!is_loopback_bind_word(definition.bind_host)) {
    co_return err(format_einval_error("Local forwards must bind a loopback address"));
  }
  {
    auto map = co_await state->listener_forwards.lock();
    if (map->contains(definition.id)) co_return ok();
  }
  auto start = start_loopback_tunnel(state, connection_id, definition.dest_host, definition.bind_port,
                                     definition.dest_port, definition.id);
  OTL_CO_TRY(co_await std::move(start));
  co_return ok();
}

}  // namespace otl::forward
