#pragma once
// The GTK window "main" as the window commands drive it.
#include <gtk/gtk.h>

#include <optional>

#include "otl/core/invoke.hpp"

namespace otl::shell {

// Mini mode is a fixed physical size below the normal minimum.
inline constexpr PhysicalSize kMiniSize{360, 540};

class MainWindow final : public WindowHandle {
 public:
  MainWindow(GtkWindow* window, int min_width, int min_height);
  bool alive() const { return window_ != nullptr; }
  void forget() { window_ = nullptr; }
  void configured(int width, int height);

  Result<PhysicalSize> inner_size() override;
  Result<void> set_size(PhysicalSize size) override;
  Result<void> set_always_on_top(bool on) override;
  Result<void> center() override;
  Result<void> minimize() override;
  Result<bool> is_maximized() override;
  Result<void> set_maximized(bool on) override;
  Result<void> close() override;
  Result<void> set_mini_constraints(bool mini) override;

  // The window manager never reports keep-above back, so it is tracked here.
  bool always_on_top() const { return above_; }
  void toggle_maximize();
  void start_move_drag();

 private:
  Result<void> check() const;
  int scale() const;
  // The size asked for when a resize is still pending, else the current one.
  std::pair<int, int> logical_size() const;
  void apply_min_size(int width, int height);

  GtkWindow* window_;
  int min_width_, min_height_;
  bool above_ = false;
  // A resize the window manager has not confirmed yet; centring uses it.
  std::optional<std::pair<int, int>> pending_;
  bool retried_ = false;
};

}  // namespace otl::shell
