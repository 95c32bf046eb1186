#pragma once
// The forward domain's command bodies and their error mappers, plus start_forward, which the
// restore after a connect uses too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/error.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"
#include "otl/forward/remote.hpp"
#include "otl/forward/view.hpp"

namespace otl::forward {

// Starts one saved definition of a connection with a live session (or finds it running) and
// answers its view; failures are texts for the mappers below. `close_session` ends the session
// after a remote forward request with port 0 went unanswered.
asio::awaitable<Result<ForwardView>> start_forward(std::shared_ptr<app::AppState> state, std::string connection_id,
                                                   std::string forward_id, SessionCloser close_session);

// A coded text with one of the command's codes keeps it (forward start: EINVAL, forward,
// ETIMEDOUT, not_found, validation; tunnel start: not_found, forward; tunnel stop: not_found);
// a text without one is read by its words: "not found", then (not for tunnel stop) "must not be
// empty" / "must be between", else forward.
AppError map_forward_start_error(std::string_view text);
AppError map_tunnel_start_error(std::string_view text);
AppError map_tunnel_stop_error(std::string_view text);

// The command bodies; their failures are texts for the mapper each command names in
// commands_forward.cpp (forwards_list's through command_error_from_text).
asio::awaitable<Result<json::OrderedJson>> forward_start_command(std::shared_ptr<app::AppState> state,
                                                                 std::string connection_id, std::string forward_id,
                                                                 SessionCloser close_session);
asio::awaitable<Result<json::OrderedJson>> forwards_list_command(std::shared_ptr<app::AppState> state, std::string id);
// Answers {"id", "local_port"}.
asio::awaitable<Result<json::OrderedJson>> tunnel_start_command(std::shared_ptr<app::AppState> state,
                                                                std::string connection_id, std::uint16_t local_port,
                                                                std::string remote_host, std::uint16_t remote_port,
                                                                std::optional<std::string> forward_id);
asio::awaitable<Result<void>> tunnel_stop_command(std::shared_ptr<app::AppState> state, std::string tunnel_id);

}  // namespace otl::forward
