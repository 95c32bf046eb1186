/*
 * Starts saved forwards, lists them, and starts or stops tunnels. A start loads the connection's
 * profile, picks one definition by id, branches on its type and finally asks for the view of that
 * forward. Failures travel back as plain texts, and the mappers turn such a text into an AppError
 * with the tables at the top. Both the start and the list load the profile on each call and keep
 * none between calls.
 */
#include "otl/forward/commands.hpp"

#include <array>

#include "otl/core/error_map.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/forward/hosts.hpp"
#include "otl/forward/remote.hpp"
#include "otl/forward/socks.hpp"
#include "otl/forward/tunnel.hpp"
#include "otl/store/with_store.hpp"

namespace otl::forward {

namespace {

asio::awaitable<Result<store::ConnectionProfile>> load_profile(std::shared_ptr<app::AppState> state, std::string id) {
  // The lambda carries its own copy of id, so it needs nothing from this coroutine's frame when it
  // is called.
  auto find_profile = [id](store::ConfigStore& s) { return store::find_connection_profile(s, id); };
  co_return co_await store::with_config_store(state->config_store, std::move(find_profile));
}

constexpr CodeRow kForwardStartCodes[] = {{"EINVAL", "EINVAL"},
                                           {"forward", "forward"},
                                           {"ETIMEDOUT", "ETIMEDOUT"},
                                           {"not_found", "not_found"},
                                           {"validation", "validation"}};
constexpr CodeRow kTunnelStartCodes[] = {{"not_found", "not_found"}, {"forward", "forward"}};
constexpr CodeRow kTunnelStopCodes[] = {{"not_found", "not_found"}};
// Texts from the profile store and the definition checks that reach a forward uncoded.
constexpr UncodedRow kForwardUncoded[] = {
    {"not found", "not_found"}, {"must not be empty", "validation"}, {"must be between", "validation"}};
constexpr UncodedRow kTunnelStopUncoded[] = {{"not found", "not_found"}};

}  // namespace

asio::awaitable<Result<ForwardView>> start_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                   std::string forward_id, SessionCloser close_session) {
  auto loaded = load_profile(state, connection_id);
  OTL_CO_ASSIGN(auto profile, co_await std::move(loaded));
  // An unknown id gives a null pointer, which becomes an error here; a found definition is copied,
  // so it does not point into profile.
  OTL_CO_ASSIGN(auto definition, require_forward_definition(find_forward_definition(profile.forwards, forward_id)));
  if (definition.type == "local") {
    auto start = start_local_forward(state, connection_id, definition);
    OTL_CO_TRY(co_await std::move(start));
  } else if (definition.type == "dynamic") {
    auto start = start_dynamic_forward(state, connection_id, definition);
    OTL_CO_TRY(co_await std::move(start));
  } else if (definition.type == "remote") {
    // Only the remote start takes close_session; the other branches leave it unused.
    auto start = start_remote_forward(state, connection_id, definition, std::move(close_session));
    OTL_CO_TRY(co_await std::move(start));
  } else {
    // The EINVAL prefix matters: map_forward_start_error keeps that code, whereas the bare words
    // match no uncoded row and would come out as forward.
    co_return err(format_einval_error("Unsupported forward type: " + definition.type));
  }
  // Reached only after a successful start, since OTL_CO_TRY leaves the coroutine on a failure.
  auto describe = describe_forward(*state, connection_id, definition);
  co_return co_await std::move(describe);
}

// "Port must be between 1 and 65535" carries no code, so the "must be between" row makes it
// validation; a text that matches no row becomes forward.
AppError map_forward_start_error(std::string_view text) {
  return map_error(text, {kForwardStartCodes, kForwardUncoded, "forward"});
}

AppError map_tunnel_start_error(std::string_view text) {
  return map_error(text, {kTunnelStartCodes, kForwardUncoded, "forward"});
}

AppError map_tunnel_stop_error(std::string_view text) {
  return map_error(text, {kTunnelStopCodes, kTunnelStopUncoded, "forward"});
}

asio::awaitable<Result<json::OrderedJson>> forward_start_command(std::shared_ptr<app::AppState> state,
                                                                 std::string connection_id, std::string forward_id,
                                                                 SessionCloser close_session) {
  auto start = start_forward(state, connection_id, forward_id, std::move(close_session));
  OTL_CO_ASSIGN(auto view, co_await std::move(start));
  co_return to_ordered_json(view);
}

asio::awaitable<Result<json::OrderedJson>> forwards_list_command(std::shared_ptr<app::AppState> state, std::string id) {
  auto loaded = load_profile(state, id);
  OTL_CO_ASSIGN(auto profile, co_await std::move(loaded));
  // Starting from an array makes a profile without forwards answer [] and not null.
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& definition : profile.forwards) {
    auto describe = describe_forward(*state, id, definition);
    // Awaited one at a time, so the entries come out in the order the profile holds them.
    list.push_back(to_ordered_json(co_await std::move(describe)));
  }
  co_return list;
}

asio::awaitable<Result<json::OrderedJson>> tunnel_start_command(std::shared_ptr<app::AppState> state,
                                                                std::string connection_id, std::uint16_t local_port,
                                                                std::string remote_host, std::uint16_t remote_port,
                                                                std::optional<std::string> forward_id) {
  // The host goes before both ports here, unlike in this command's own parameters; the ports share
  // one type, so the compiler would not notice a swap.
  auto start = start_loopback_tunnel(state, connection_id, remote_host, local_port, remote_port, forward_id);
  OTL_CO_ASSIGN(auto info, co_await std::move(start));
  json::OrderedJson answer = json::OrderedJson::object();
  answer["id"] = info.id;
  answer["local_port"] = info.local_port;
  co_return answer;
}

asio::awaitable<Result<void>> tunnel_stop_command(std::shared_ptr<app::AppState> state, std::string tunnel_id) {
  auto stop = stop_tunnel(state, tunnel_id);
  co_return co_await std::move(stop);
}

}  // namespace otl::forward
