/*
 * Starts a connection's saved forwards one after another in the background and records each
 * failure, so that one bad forward does not hold back the rest. A generation number ties the run
 * to one connect: it is checked before each start, and the run ends quietly once another connect
 * has taken over.
 */
#include "otl/forward/restore.hpp"

#include "otl/core/error.hpp"
#include "otl/core/runtime.hpp"
#include "otl/forward/commands.hpp"
#include "otl/forward/runtime.hpp"
#include "otl/session/commands.hpp"

namespace otl::forward {

namespace {

// The restore still owns the connection: its generation is the one recorded.
bool still_current(app::AppState& state, const std::string& id, std::uint64_t generation) {
  // If the table cannot be locked the answer is no, so the restore stops instead of acting on a
  // connection it may not own.
  auto generations = state.connect_generations.lock();
  if (!generations) return false;
  auto it = (*generations)->find(id);
  return it != (*generations)->end() && it->second == generation;
}

}  // namespace

asio::awaitable<void> restore_saved_forwards(std::shared_ptr<app::AppState> state, std::string connection_id,
                                             std::vector<store::ForwardDefinition> definitions,
                                             std::uint64_t generation, SessionCloser close_session) {
  for (const auto& definition : definitions) {
    // Leaves without clearing the generation, since the recorded one now belongs to someone else.
    if (!still_current(*state, connection_id, generation)) co_return;
    auto start = start_forward(state, connection_id, definition.id, close_session);
    auto started = co_await std::move(start);
    if (started) continue;
    const std::string& text = started.error();
    if (text == session::kSessionNotFound) {
      // Recorded as a forward failure, as every other text the forward code did not code.
      record_forward_error(*state, definition.id, "forward", std::string(split_coded_error(text)->message));
    } else if (auto split = split_coded_error(text)) {
      // Code and message are stored apart: "ETIMEDOUT: no answer" becomes code ETIMEDOUT with
      // message "no answer".
      record_forward_error(*state, definition.id, std::string(split->code), std::string(split->message));
    } else {
      // Text without a code is kept whole under the general code "forward".
      record_forward_error(*state, definition.id, "forward", text);
    }
  }
  // Reached after the last definition, also when the list is empty or some starts failed. The
  // context carries only the generation table.
  session::SessionContext ctx;
  ctx.connect_generations = &state->connect_generations;
  session::clear_restore_generation(ctx, connection_id, generation);
}

void spawn_restore_saved_forwards(std::shared_ptr<app::AppState> state, std::vector<store::ForwardDefinition> definitions,
                                  std::string connection_id, std::uint64_t generation, SessionCloser close_session) {
  // The coroutine takes its arguments by value, so it owns them after this call returns. Note that
  // it expects the connection id before the definitions, the reverse of this function.
  runtime().spawn(restore_saved_forwards(std::move(state), std::move(connection_id), std::move(definitions), generation,
                                         std::move(close_session)));
}

}  // namespace otl::forward
