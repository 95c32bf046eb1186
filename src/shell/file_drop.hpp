#pragma once
// Files dragged onto the view from outside the program, told to the page as the shell
// events otl://drag-enter, -over, -leave and -drop with the paths and the position in
// physical pixels. The page's own DOM drop never sees such files, so GTK's drag signals on
// the view are used; drags that start inside the page are left to it.
#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace otl::shell {

class FileDrop {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;
  explicit FileDrop(Emit emit) : emit_(std::move(emit)) {}
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;
  ~FileDrop() { reset(); }

  void attach(GtkWidget* view);

 private:
  static gboolean drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint, guint,
                                 gpointer self);
  nlohmann::json payload() const;
  void reset();

  Emit emit_;
  GtkWidget* view_ = nullptr;
  GdkDragContext* drag_ = nullptr;
  std::vector<std::string> paths_;
  bool entered_ = false;
  int x_ = 0, y_ = 0;
  guint leave_source_ = 0;
};

}  // namespace otl::shell
