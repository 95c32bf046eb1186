#pragma once
// Small helpers for code that runs on, or hands work to, the window's main loop.
#include <glib-object.h>

#include <functional>
#include <utility>

namespace otl::shell {

// Runs fn on the main loop on a later turn, never inline: senders on the main thread still
// get their messages batched.
inline void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// A captureless lambda as a signal handler.
template <class F>
GCallback to_gcallback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

}  // namespace otl::shell
