#pragma once
// ForwardView, the live status row of a saved forward, and how it is built from the
// registries (one short lock per look-up, no network work: the page polls it every second).
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/json.hpp"
#include "otl/store/config_store.hpp"

namespace otl::forward {

struct ForwardView {
  std::string id;
  std::string type;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string dest_host;
  std::uint16_t dest_port = 0;
  std::string group;
  std::uint16_t configured_bind_port = 0;
  std::string label;
  std::string status;  // "active", "stopped" or "unsupported"
  bool exposed = false;
  std::uint64_t connections = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  // No retry state exists: every view answers 0 of 5.
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 5;
};

// The eighteen keys in their fixed order; absent errors are null.
json::OrderedJson to_ordered_json(const ForwardView& view);

// Never fails. The recorded error shows only for a stopped remote forward.
asio::awaitable<ForwardView> describe_forward(app::AppState& state, std::string connection_id,
                                              store::ForwardDefinition definition);

}  // namespace otl::forward
