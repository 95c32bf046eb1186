// The desktop program: the window shell around the program's own hooks.
#include <dlfcn.h>
#include <gdk/gdk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "otl/app/app.hpp"
#include "otl/core/program.hpp"
#include "otl/shell/shell.hpp"

namespace {

bool has_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Whether the toolkit will open an X11 display: GDK_BACKEND names x11 first, or it names none
// and there is no Wayland display to connect to (the toolkit tries Wayland first, by
// WAYLAND_DISPLAY or the default socket). Any sign of Wayland answers no.
bool opens_x11_display() {
  if (!has_env("DISPLAY")) return false;
  if (has_env("GDK_BACKEND")) return std::string_view(std::getenv("GDK_BACKEND")).starts_with("x11");
  if (has_env("WAYLAND_DISPLAY") || has_env("WAYLAND_SOCKET")) return false;
  if (has_env("XDG_RUNTIME_DIR")) {
    struct ::stat st {};
    if (::stat((std::string(std::getenv("XDG_RUNTIME_DIR")) + "/wayland-0").c_str(), &st) == 0) return false;
  }
  return true;
}

// On X11 the window never draws with GL (the view paints without compositing there), yet two
// probes load the whole GL driver into this process, its software rasterizer and compiler
// included (about 50 MB resident, 10 to 15 of it this process's own, and 17 idle threads): the
// toolkit's GLX probe when it opens the display and WebKit's EGL display, made when the first
// web process starts. The toolkit reads GDK_GL=disable once, here, and the EGL dispatcher
// reads its vendor list once, at its first call, made here with no vendor named; both
// variables are then taken away again, so that the web processes (which need EGL), the
// terminals' shells and anything started from them see the environment the user gave. A
// variable the user set is left as it is, and so is the probe it concerns.
void skip_gl_probes() {
  if (!opens_x11_display()) return;
  if (!has_env("GDK_GL")) {
    ::setenv("GDK_GL", "disable", 1);
    gdk_parse_args(nullptr, nullptr);
    ::unsetenv("GDK_GL");
  }
  if (!has_env("__EGL_VENDOR_LIBRARY_FILENAMES") && !has_env("__EGL_VENDOR_LIBRARY_DIRS")) {
    // WebKit has loaded the dispatcher already; looked up, so the program does not link it.
    using QueryString = const char* (*)(void*, int);
    constexpr int kEglExtensions = 0x3055;
    if (auto query = reinterpret_cast<QueryString>(::dlsym(RTLD_DEFAULT, "eglQueryString"))) {
      ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 1);
      query(nullptr, kEglExtensions);
      ::unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  otl::begin_program();
  skip_gl_probes();
  int code = otl::shell::run_app(otl::app_hooks(), otl::shell::parse_shell_options(argc, argv));
  return otl::end_program(code);
}
