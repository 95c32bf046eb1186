// The window buttons and mini mode.
#include "otl/app/commands.hpp"
#include "otl/app/settings.hpp"

namespace otl::app {
namespace {

constexpr PhysicalSize kMiniSize{360, 540};
constexpr std::string_view kNoMainWindow = "Main window is unavailable";

json::OrderedJson window_state_view(bool mini, bool pinned) {
  json::OrderedJson out = json::OrderedJson::object();
  out["mini"] = mini;
  out["pinned"] = pinned;
  return out;
}

// Runs the steps of one command against the main window; the first failure is the answer.
template <class F>
Reply with_main_window(CommandContext& ctx, F&& steps) {
  // An empty callback and a callback that returns null end in the same error, so the steps can
  // take a valid window by reference.
  auto window = ctx.main_window ? ctx.main_window() : nullptr;
  if (!window) return make_internal_error(kNoMainWindow);
  Result<json::OrderedJson> r = steps(*window);
  if (!r) return make_internal_error(r.error());
  return Reply::value(*r);
}

// Each failed step returns at once and nothing already done to the window is rolled back. The mode
// flags change only after every window call has succeeded.
Result<json::OrderedJson> set_mini(AppState& state, WindowHandle& window, bool mini, bool pinned) {
  if (mini) {
    // Read before the resize below, or the mini size itself would be remembered as the size to
    // restore.
    OTL_ASSIGN(auto current, window.inner_size());
    {
      OTL_ASSIGN(auto restore, state.mini_restore_size.lock());
      // Entering twice keeps the size from before the first entry.
      if (!*restore) *restore = current;
      OTL_TRY(window.set_mini_constraints(true));
      OTL_TRY(window.set_size(kMiniSize));
    }
    OTL_TRY(window.set_always_on_top(pinned));
  } else {
    std::optional<PhysicalSize> stored;
    {
      OTL_ASSIGN(auto restore, state.mini_restore_size.lock());
      // Copied out so that the lock is not held during the resize.
      stored = *restore;
    }
    // Leaving without a remembered size keeps the current size; the steps after this block still
    // run.
    if (stored) {
      OTL_TRY(window.set_size(*stored));
      OTL_ASSIGN(auto restore, state.mini_restore_size.lock());
      // Cleared only after the resize succeeded, so a failed one can be retried with the same
      // size. Entering at 1200x800 and leaving empties the slot; entering next at 1000x700 then
      // records 1000x700.
      restore->reset();
    }
    OTL_TRY(window.set_mini_constraints(false));
    // Outside mini mode the window is never kept on top, even when pinned is true; that value is
    // still stored and saved below.
    OTL_TRY(window.set_always_on_top(false));
  }
  OTL_TRY(window.center());
  // The release stores pair with the acquire loads in window_state.
  state.mini.store(mini, std::memory_order_release);
  state.pinned.store(pinned, std::memory_order_release);
  OTL_TRY(apply_setting(state, "miniPinned", json::Json(pinned)));
  return window_state_view(mini, pinned);
}

}  // namespace

void register_window_commands(CommandRegistry& registry) {
  registry.bind_sync("window_state", [](CommandContext& ctx, const CommandArgs&) -> Reply {
    // Answers from the stored flags alone, so it works without a main window.
    return Reply::value(window_state_view(ctx.state->mini.load(std::memory_order_acquire),
                                          ctx.state->pinned.load(std::memory_order_acquire)));
  });
  registry.bind_sync("window_set_mini", [](CommandContext& ctx, const CommandArgs& args) {
    return with_main_window(ctx, [&](WindowHandle& w) {
      return set_mini(*ctx.state, w, args.boolean("mini"), args.boolean("pinned"));
    });
  });
  registry.bind_sync("window_minimize", [](CommandContext& ctx, const CommandArgs&) {
    return with_main_window(ctx, [](WindowHandle& w) -> Result<json::OrderedJson> {
      OTL_TRY(w.minimize());
      return json::OrderedJson(nullptr);
    });
  });
  registry.bind_sync("window_toggle_maximize", [](CommandContext& ctx, const CommandArgs&) {
    return with_main_window(ctx, [](WindowHandle& w) -> Result<json::OrderedJson> {
      // Asks the window itself, since no maximized flag is kept here.
      OTL_ASSIGN(bool maximized, w.is_maximized());
      OTL_TRY(w.set_maximized(!maximized));
      return json::OrderedJson(nullptr);
    });
  });
  registry.bind_sync("window_close", [](CommandContext& ctx, const CommandArgs&) {
    return with_main_window(ctx, [](WindowHandle& w) -> Result<json::OrderedJson> {
      OTL_TRY(w.close());
      return json::OrderedJson(nullptr);
    });
  });
}

}  // namespace otl::app
