/*
 * Follows one outside drag at a time through GTK's signals and reports it to the page through
 * emit_. Motion records the drag context, received data supplies the paths and reports the enter,
 * and only then do further motions, a leave or a drop count. A leave is held back by a timer,
 * which a new motion or a drop cancels.
 */
#include "file_drop.hpp"

#include <algorithm>

namespace otl::shell {

using json = nlohmann::json;

void FileDrop::attach(GtkWidget* view) {
  view_ = view;
  // The handlers get this as a bare pointer, so the object must stay alive while the view can
  // still emit them.
  g_signal_connect(view, "drag-motion", G_CALLBACK(&FileDrop::drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&FileDrop::drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&FileDrop::drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&FileDrop::drag_data_received), this);
}

json FileDrop::payload() const {
  // GTK gives logical pixels: at scale 2, (100, 40) is reported as (200, 80).
  int scale = view_ ? std::max(1, gtk_widget_get_scale_factor(view_)) : 1;
  return {{"paths", paths_}, {"position", {{"x", x_ * scale}, {"y", y_ * scale}}}};
}

void FileDrop::reset() {
  if (leave_source_) g_source_remove(leave_source_);
  leave_source_ = 0;
  drag_ = nullptr;
  paths_.clear();
  entered_ = false;
}

gboolean FileDrop::drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
  auto* drop = static_cast<FileDrop*>(self);
  if (gtk_drag_get_source_widget(context)) return FALSE;  // a drag inside the page itself
  if (drop->leave_source_) {
    g_source_remove(drop->leave_source_);
    drop->leave_source_ = 0;
  }
  // The context is only compared, never dereferenced through drag_. A different one starts afresh
  // without the old paths.
  if (drop->drag_ != context) {
    drop->reset();
    drop->drag_ = context;
  }
  drop->x_ = x;
  drop->y_ = y;
  if (drop->entered_) drop->emit_("otl://drag-over", drop->payload());
  return FALSE;  // the view goes on handling the drag for the page
}

void FileDrop::drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint, gpointer self) {
  auto* drop = static_cast<FileDrop*>(self);
  if (gtk_drag_get_source_widget(context) || context != drop->drag_) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    // Null for a URI that names no local file; such entries are skipped.
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  drop->paths_ = std::move(paths);
  // Data may arrive repeatedly during a drag: the paths are replaced, but the enter is reported
  // once.
  if (!drop->entered_) {
    drop->entered_ = true;
    drop->emit_("otl://drag-enter", drop->payload());
  }
}

void FileDrop::drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self) {
  auto* drop = static_cast<FileDrop*>(self);
  if (context != drop->drag_ || !drop->entered_) return;
  // GTK sends a leave right before every drop; only a leave that no drop follows counts.
  if (drop->leave_source_) g_source_remove(drop->leave_source_);
  drop->leave_source_ = g_timeout_add(
      50,
      [](gpointer self) -> gboolean {
        auto* drop = static_cast<FileDrop*>(self);
        // Zeroed first so that reset() does not remove the source now running; the return value
        // ends it.
        drop->leave_source_ = 0;
        drop->emit_("otl://drag-leave", json{{"paths", json::array()}, {"position", nullptr}});
        drop->reset();
        return G_SOURCE_REMOVE;
      },
      drop);
}

gboolean FileDrop::drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
  auto* drop = static_cast<FileDrop*>(self);
  if (context != drop->drag_ || !drop->entered_) return FALSE;
  drop->x_ = x;
  drop->y_ = y;
  drop->emit_("otl://drag-drop", drop->payload());
  // Also cancels the timer of the leave before this drop, so the page gets no leave after it.
  drop->reset();
  return FALSE;
}

}  // namespace otl::shell
