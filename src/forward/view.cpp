/*
 * Describes a stored forward definition together with its live state, and turns that view into
 * JSON. describe_forward copies the definition, overlays the port and counters from the runtime
 * map that fits the type, then adds a recorded error and a label. A supported forward without a
 * matching live record reads as stopped.
 */
#include "otl/forward/view.hpp"

#include "otl/forward/hosts.hpp"
#include "otl/forward/runtime.hpp"

namespace otl::forward {

// Keys come out in the order they are set here. error and errorCode are written as null when
// absent, so a reader finds the same keys each time.
json::OrderedJson to_ordered_json(const ForwardView& v) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = v.id;
  o["type"] = v.type;
  o["bindHost"] = v.bind_host;
  o["bindPort"] = v.bind_port;
  o["destHost"] = v.dest_host;
  o["destPort"] = v.dest_port;
  o["group"] = v.group;
  o["configuredBindPort"] = v.configured_bind_port;
  o["label"] = v.label;
  o["status"] = v.status;
  o["exposed"] = v.exposed;
  o["connections"] = v.connections;
  o["bytesUp"] = v.bytes_up;
  o["bytesDown"] = v.bytes_down;
  o["error"] = v.error ? json::OrderedJson(*v.error) : json::OrderedJson(nullptr);
  o["errorCode"] = v.error_code ? json::OrderedJson(*v.error_code) : json::OrderedJson(nullptr);
  o["attempts"] = v.attempts;
  o["maxAttempts"] = v.max_attempts;
  return o;
}

namespace {

// The three numbers are read one after another while traffic goes on, so they may belong to
// slightly different moments.
void read_counters(ForwardView& view, const ForwardCounters& counters, ConnectionTaskMap& connections) {
  view.connections = connections.live();
  view.bytes_up = counters.bytes_up->load(std::memory_order_acquire);
  view.bytes_down = counters.bytes_down->load(std::memory_order_acquire);
}

}  // namespace

asio::awaitable<ForwardView> describe_forward(app::AppState& state, std::string connection_id,
                                              store::ForwardDefinition definition) {
  ForwardView view;
  view.id = definition.id;
  view.type = definition.type;
  view.bind_host = definition.bind_host;
  view.bind_port = definition.bind_port;
  view.dest_host = definition.dest_host;
  view.dest_port = definition.dest_port;
  view.group = definition.group;
  // Stays at the defined port while bind_port gives way to the live one: a definition with port 0,
  // bound at 40123, shows 0 here and 40123 there.
  view.configured_bind_port = definition.bind_port;
  view.exposed = !is_loopback_host(definition.bind_host);

  const bool local = definition.type == "local";
  const bool dynamic = definition.type == "dynamic";
  // A dynamic forward, like a local one, only ever binds loopback.
  if ((local || dynamic) && is_loopback_host(definition.bind_host)) {
    auto map = co_await state.listener_forwards.lock();
    auto it = map->find(definition.id);
    // A record under this id but of the other kind, plain local against SOCKS, does not count as
    // this forward running.
    if (it != map->end() && it->second->is_socks == dynamic) {
      view.status = "active";
      view.bind_port = it->second->bound_port;
      read_counters(view, it->second->counters, *it->second->connections);
    } else {
      view.status = "stopped";
    }
  } else if (definition.type == "remote") {
    auto map = co_await state.remote_forwards.lock();
    auto it = map->find(definition.id);
    // A record that belongs to another connection counts as stopped for this one.
    if (it != map->end() && it->second->connection_id == connection_id) {
      view.status = "active";
      view.bind_port = it->second->port;
      read_counters(view, it->second->counters, *it->second->connections);
    } else {
      view.status = "stopped";
    }
  } else {
    // Also reached by local and dynamic definitions whose bind host is not loopback.
    view.status = "unsupported";
  }

  // An error recorded earlier is left out while the forward is active.
  if (view.status == "stopped" && definition.type == "remote") {
    if (auto recorded = find_forward_error(state, definition.id)) {
      view.error = recorded->message;
      view.error_code = recorded->code;
    }
  }

  // Built last because it needs the live port, which the branches above may have put into
  // view.bind_port.
  if (dynamic) {
    view.label = "SOCKS5 " + normalize_bind_host(definition.bind_host) + ":" + std::to_string(view.bind_port);
  } else {
    view.label = definition.type + " " + definition.bind_host + ":" + std::to_string(view.bind_port) + " \u2192 " +
                 definition.dest_host + ":" + std::to_string(view.dest_port);
  }
  co_return view;
}

}  // namespace otl::forward
