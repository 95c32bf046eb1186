/*
 * Carries out window commands on one GTK window, taking and returning sizes in physical pixels
 * while GTK works in logical ones. Methods that return a Result go through check() first, so they
 * fail with an error once forget() has cleared window_. A requested size stays in pending_ until
 * configured() sees it reported, and until then reading the size, centring and leaving mini mode
 * use the requested size.
 */
#include "main_window.hpp"

#include <algorithm>

namespace otl::shell {

MainWindow::MainWindow(GtkWindow* window, int min_width, int min_height)
    : window_(window), min_width_(min_width), min_height_(min_height) {
  // Uses the window straight away, so it must not be null here.
  apply_min_size(min_width_, min_height_);
}

Result<void> MainWindow::check() const {
  if (!window_) return err("the window has been closed");
  return ok();
}

int MainWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

void MainWindow::apply_min_size(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// After set_size() asks for 800x600, a report of 800x600 clears pending_. The first differing
// report sends the request again; later ones change nothing, and pending_ stays until a report
// matches.
void MainWindow::configured(int width, int height) {
  if (!pending_) return;
  if (pending_->first == width && pending_->second == height) {
    pending_.reset();
  } else if (!retried_ && window_) {
    // A size-hint change in the same turn (leaving mini mode) can make the window manager
    // settle on the hinted size instead of the one asked for: ask once more.
    retried_ = true;
    gtk_window_resize(window_, pending_->first, pending_->second);
  }
}

std::pair<int, int> MainWindow::logical_size() const {
  if (pending_) return *pending_;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return {w, h};
}

Result<PhysicalSize> MainWindow::inner_size() {
  OTL_TRY(check());
  auto [w, h] = logical_size();
  int s = scale();
  return PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

Result<void> MainWindow::set_size(PhysicalSize size) {
  OTL_TRY(check());
  if (size.width == 0 || size.height == 0) return err("window size must not be zero");
  int s = scale();
  // Integer division rounds down: at scale 2, 801 becomes 400, and 1 would become 0, so the result
  // is raised to 1.
  int w = std::max(1, static_cast<int>(size.width) / s);
  int h = std::max(1, static_cast<int>(size.height) / s);
  pending_ = std::pair{w, h};
  // Each new request gets its own single retry.
  retried_ = false;
  gtk_window_resize(window_, w, h);
  return ok();
}

Result<void> MainWindow::set_always_on_top(bool on) {
  OTL_TRY(check());
  gtk_window_set_keep_above(window_, on);
  above_ = on;
  return ok();
}

Result<void> MainWindow::center() {
  OTL_TRY(check());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // A window not yet realized has no GdkWindow, so the primary monitor stands in; there may be
  // none, hence the fallback to monitor 0.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return err("no monitor to centre the window on");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  auto [w, h] = logical_size();
  // An 800 wide window in a 1920 wide area starting at x 1920 goes to 1920 + 560 = 2480. A window
  // larger than the area starts at its top left corner.
  gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
  return ok();
}

Result<void> MainWindow::minimize() {
  OTL_TRY(check());
  gtk_window_iconify(window_);
  return ok();
}

Result<bool> MainWindow::is_maximized() {
  OTL_TRY(check());
  return static_cast<bool>(gtk_window_is_maximized(window_));
}

Result<void> MainWindow::set_maximized(bool on) {
  OTL_TRY(check());
  if (on)
    gtk_window_maximize(window_);
  else
    gtk_window_unmaximize(window_);
  return ok();
}

Result<void> MainWindow::close() {
  OTL_TRY(check());
  // Only requests the close; window_ stays set until forget().
  gtk_window_close(window_);
  return ok();
}

Result<void> MainWindow::set_mini_constraints(bool mini) {
  OTL_TRY(check());
  if (mini) {
    int s = scale();
    // At scale 2 the 360x540 mini size gives 180x270 logical; taking the smaller value never
    // raises the normal minimum.
    apply_min_size(std::min<int>(min_width_, kMiniSize.width / s), std::min<int>(min_height_, kMiniSize.height / s));
  } else {
    apply_min_size(min_width_, min_height_);
    if (pending_) gtk_window_resize(window_, pending_->first, pending_->second);
  }
  return ok();
}

void MainWindow::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

void MainWindow::start_move_drag() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;  // the button went up before the request arrived
  int x = 0, y = 0;
  // The drag needs root coordinates.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace otl::shell
