#include "otl/forward/commands.hpp"

#include <array>

#include "otl/core/runtime.hpp"
#include "otl/forward/hosts.hpp"
#include "otl/forward/socks.hpp"
#include "otl/forward/tunnel.hpp"
#include "co_try.hpp"

namespace otl::forward {

namespace {

asio::awaitable<Result<store::ConnectionProfile>> load_profile(std::shared_ptr<app::AppState> state, std::string id) {
  auto read_profile = [state, id]() -> Result<store::ConnectionProfile> {
    OTL_ASSIGN(auto store, store::acquire_config_store(state->config_store));
    return store::find_connection_profile(*store, id);
  };
  co_return co_await runtime().run_blocking(std::move(read_profile));
}

AppError by_wording(std::string_view text) {
  const std::string message(text);
  if (text.find("not found") != std::string_view::npos) return make_command_error("not_found", message);
  if (text.find("must not be empty") != std::string_view::npos || text.find("must be between") != std::string_view::npos) {
    return make_command_error("validation", message);
  }
  return make_command_error("forward", message);
}

}  // namespace

asio::awaitable<Result<ForwardView>> start_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                   std::string forward_id) {
  auto loaded = load_profile(state, connection_id);
  OTL_CO_ASSIGN(auto profile, co_await std::move(loaded));
  OTL_CO_ASSIGN(auto definition, require_forward_definition(find_forward_definition(profile.forwards, forward_id)));
  if (definition.type == "local") {
    auto start = start_local_forward(state, connection_id, definition);
    OTL_CO_TRY(co_await std::move(start));
  } else if (definition.type == "dynamic") {
    auto start = start_dynamic_forward(state, connection_id, definition);
    OTL_CO_TRY(co_await std::move(start));
  } else if (definition.type == "remote") {
    // Built with the remote and SOCKS5 forwards.
    co_return err(coded("forward", "Starting " + definition.type + " forwards is not available yet"));
  } else {
    co_return err(format_einval_error("Unsupported forward type: " + definition.type));
  }
  auto describe = describe_forward(*state, connection_id, definition);
  co_return co_await std::move(describe);
}

AppError map_forward_start_error(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKept = {"EINVAL", "forward", "ETIMEDOUT", "not_found", "validation"};
  if (auto split = split_coded_error(text)) {
    for (auto code : kKept) {
      if (split->code == code) return make_command_error(code, std::string(split->message));
    }
  }
  return by_wording(text);
}

AppError map_tunnel_start_error(std::string_view text) {
  // The session registry codes its missing session; every other text is read by its words.
  if (auto split = split_coded_error(text); split && split->code == "not_found") {
    return make_command_error("not_found", std::string(split->message));
  }
  return by_wording(text);
}

AppError map_tunnel_stop_error(std::string_view text) {
  if (text.find("not found") != std::string_view::npos) return make_command_error("not_found", std::string(text));
  return make_command_error("forward", std::string(text));
}

asio::awaitable<CommandOutcome> forward_start_command(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                      std::string forward_id) {
  auto start = start_forward(state, connection_id, forward_id);
  auto view = co_await std::move(start);
  if (!view) co_return map_forward_start_error(view.error());
  co_return to_ordered_json(*view);
}

asio::awaitable<CommandOutcome> forwards_list_command(std::shared_ptr<app::AppState> state, std::string id) {
  auto loaded = load_profile(state, id);
  auto profile = co_await std::move(loaded);
  if (!profile) co_return classify_session_error(profile.error());
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& definition : profile->forwards) {
    auto describe = describe_forward(*state, id, definition);
    list.push_back(to_ordered_json(co_await std::move(describe)));
  }
  co_return list;
}

asio::awaitable<CommandOutcome> tunnel_start_command(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                     std::uint16_t local_port, std::string remote_host,
                                                     std::uint16_t remote_port, std::optional<std::string> forward_id) {
  auto start = start_loopback_tunnel(state, connection_id, remote_host, local_port, remote_port, forward_id);
  auto info = co_await std::move(start);
  if (!info) co_return map_tunnel_start_error(info.error());
  json::OrderedJson answer = json::OrderedJson::object();
  answer["id"] = info->id;
  answer["local_port"] = info->local_port;
  co_return answer;
}

asio::awaitable<CommandOutcome> tunnel_stop_command(std::shared_ptr<app::AppState> state, std::string tunnel_id) {
  auto stop = stop_tunnel(state, tunnel_id);
  auto stopped = co_await std::move(stop);
  if (!stopped) co_return map_tunnel_stop_error(stopped.error());
  co_return json::OrderedJson(nullptr);
}

}  // namespace otl::forward
