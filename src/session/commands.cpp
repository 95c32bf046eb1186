/*
 * Turns requests to connect, disconnect, run a command or report status into calls on the session
 * layer and shapes the answers as JSON. Connecting a saved profile can also start its saved port
 * forwards, and a generation number per connection id keeps one pending restore from being started
 * twice or cleared by an older one. At startup the remembered sessions are reconnected by the same
 * route, one after another.
 */
#include "otl/session/commands.hpp"

#include "otl/core/error.hpp"
#include "otl/core/result.hpp"
#include "otl/store/with_store.hpp"
#include "otl/session/connect.hpp"
#include "otl/session/exec.hpp"
#include "otl/session/teardown.hpp"

namespace otl::session {

// Erases the pending mark only if it still belongs to this restore. If the map holds generation 5
// for the id, a late call with 4 leaves it alone.
void clear_restore_generation(const SessionContext& ctx, const std::string& id, std::uint64_t generation) {
  auto generations = ctx.connect_generations->lock();
  if (!generations) return;
  auto it = (*generations)->find(id);
  if (it != (*generations)->end() && it->second == generation) (*generations)->erase(it);
}

asio::awaitable<Result<std::string>> connect_and_restore_forwards(SessionContext ctx, ConnectRequest request) {
  OTL_CO_ASSIGN(std::string id, co_await connect_session(ctx, std::move(request), true));
  // The counter's old value plus one, so a counter at 0 hands out generation 1.
  const std::uint64_t g = ctx.connect_counter->fetch_add(1) + 1;
  {
    // The block ends the lock before the co_await that follows, so it is not held while the
    // coroutine is suspended.
    auto generations = ctx.connect_generations->lock();
    // A poisoned map cannot tell whether a restore is pending: start none.
    if (!generations) co_return id;
    // A restore for this id is already pending; it is left to finish and the connect still
    // succeeds.
    if ((*generations)->contains(id)) co_return id;
    (**generations)[id] = g;
  }
  auto find_profile = [id](store::ConfigStore& s) { return store::find_connection_profile(s, id); };
  auto profile = co_await store::with_config_store(*ctx.config_store, std::move(find_profile));
  // Each path that starts no restore must take its mark out again, or the contains check above
  // would turn away later restores for this id. A profile that cannot be found lands here too, as
  // with an unsaved connection, and is not an error.
  if (!profile || !profile->restore_forwards || profile->forwards.empty() || !ctx.restore_saved_forwards) {
    clear_restore_generation(ctx, id, g);
    co_return id;
  }
  // The mark stays in the map; the callback receives g, which is what clear_restore_generation
  // needs to remove it.
  ctx.restore_saved_forwards(std::move(profile->forwards), id, g);
  co_return id;
}

asio::awaitable<void> restore_active_sessions(SessionContext ctx) {
  auto ids = co_await store::with_config_store(*ctx.config_store, store::read_active_sessions);
  if (!ids) co_return;
  for (const auto& id : *ids) {
    auto build_request = [id](store::ConfigStore& s) { return build_saved_connect_request(s, id); };
    auto request = co_await store::with_config_store(*ctx.config_store, std::move(build_request));
    // One id whose request cannot be built, for instance because its profile is gone, does not
    // stop the ones after it.
    if (!request) continue;
    auto connected = co_await connect_and_restore_forwards(ctx, std::move(*request));
    (void)connected;  // a failed reconnect stays remembered for the next start
  }
}

namespace {
Result<json::Json> id_answer(Result<std::string> r) {
  if (!r) return r.take_err();
  return json::Json(std::move(*r));
}
}  // namespace

asio::awaitable<Result<json::Json>> session_connect_command(SessionContext ctx, ConnectRequest request) {
  co_return id_answer(co_await connect_and_restore_forwards(std::move(ctx), std::move(request)));
}

// Goes straight to connect_session, so no saved forwards are restored. Fields not set here keep
// the defaults of ConnectRequest.
asio::awaitable<Result<json::Json>> ssh_connect_command(SessionContext ctx, std::string host, std::uint16_t port,
                                                        std::string username, std::string password,
                                                        std::optional<std::string> credential_name) {
  ConnectRequest request;
  request.host = std::move(host);
  request.port = port;
  request.username = std::move(username);
  request.password = std::move(password);
  request.credential_name = std::move(credential_name);
  co_return id_answer(co_await connect_session(std::move(ctx), std::move(request), true));
}

asio::awaitable<Result<json::OrderedJson>> session_status_command(SessionContext ctx) {
  OTL_CO_ASSIGN(auto profiles, co_await store::with_config_store(*ctx.config_store, store::list_connection_profiles));
  json::OrderedJson rows = json::OrderedJson::array();
  for (const auto& profile : profiles) {
    // A session whose transport has died is closed before the registry is consulted, so that its
    // row can read "disconnected" in this same answer.
    if (auto gone = co_await session_transport_closed(*ctx.sessions, profile.id); gone) {
      auto closed = co_await close_session(ctx, profile.id);
      (void)closed;
    }
    bool registered = false;
    {
      // Locked once per profile and only for the lookup, so other coroutines can use the registry
      // between rows.
      auto registry = co_await ctx.sessions->lock();
      registered = session_registered(*registry, profile.id);
    }
    json::OrderedJson row = json::OrderedJson::object();
    row["id"] = profile.id;
    row["state"] = registered ? "connected" : "disconnected";
    rows.push_back(std::move(row));
  }
  co_return rows;
}

asio::awaitable<Result<void>> ssh_disconnect_command(SessionContext ctx, std::string connection_id) {
  auto closed = co_await close_session(std::move(ctx), std::move(connection_id));
  if (!closed) co_return err(coded_or(std::move(closed).error(), "internal"));
  co_return ok();
}

asio::awaitable<Result<json::OrderedJson>> exec_command(SessionContext ctx, std::string connection_id,
                                                        std::string command, std::optional<std::uint64_t> timeout_ms,
                                                        std::optional<std::uint64_t> max_bytes) {
  OTL_CO_ASSIGN(auto result, co_await exec_on_session(*ctx.sessions, std::move(connection_id), std::move(command),
                                                      timeout_ms, max_bytes));
  co_return to_ordered_json(result);
}

}  // namespace otl::session
