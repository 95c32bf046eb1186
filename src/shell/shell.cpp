#include "otl/shell/shell.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app_scheme.hpp"
#include "file_drop.hpp"
#include "main_loop.hpp"
#include "main_window.hpp"
#include "otl/platform/data_dir.hpp"
#include "otl/shell/app_config.hpp"
#include "page_bridge.hpp"

namespace otl::shell {
namespace {

// The window and its life cycle: builds the web context, the one window "main" and its view
// from the configuration, runs the program's setup hook once the loop runs, and ends the
// process when the window is gone. What the view loads, how the page talks to the program
// and files dropped from outside each have their own part.
class Shell {
 public:
  Shell(AppHooks hooks, ShellOptions options, AppConfig config)
      : hooks_(std::move(hooks)),
        options_(options),
        config_(std::move(config)),
        bridge_(hooks_),
        drop_([this](const std::string& event, const nlohmann::json& payload) { bridge_.emit(event, payload); }) {}

  void start();

 private:
  void create_context();
  void create_window();
  WebKitWebView* create_view();
  void window_destroyed();
  void finish();

  AppHooks hooks_;
  ShellOptions options_;
  AppConfig config_;
  PageBridge bridge_;
  FileDrop drop_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<MainWindow> main_;
  bool view_given_to_automation_ = false;
};

void Shell::create_context() {
  // The default data manager keeps local storage across starts (the page keeps its view
  // preferences there).
  context_ = webkit_web_context_new();
  // One document that lives as long as the window, with our own pages served uncached: the
  // page and resource caches of a browser would hold memory that nothing reads again.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (options_.automation) webkit_web_context_set_automation_allowed(context_, TRUE);
  register_app_scheme(context_, config_.content_security_policy);
  // The page's byte ring needs our module in the web process (webext/). It is loaded from the
  // folder beside this binary only, never from a data or working folder, and learns our
  // pages' origin so that it delivers into nothing else.
  g_signal_connect(context_, "initialize-web-extensions", to_gcallback([](WebKitWebContext* context, gpointer) {
                     std::error_code ec;
                     auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
                     if (ec) return;
                     webkit_web_context_set_web_extensions_directory(context, (exe.parent_path() / "webext").c_str());
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         context, g_variant_new_string(own_origin().c_str()));
                   }),
                   nullptr);
  if (options_.automation) {
    g_signal_connect(context_, "automation-started",
                     to_gcallback([](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* shell = static_cast<Shell*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, shell->config_.main_binary_name.c_str());
                       webkit_application_info_set_version(info, 0, 5, 2);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        to_gcallback([](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* shell = static_cast<Shell*>(self);
                                          // One window: the driver gets the main view, once.
                                          if (shell->view_given_to_automation_ || !shell->view_) return nullptr;
                                          shell->view_given_to_automation_ = true;
                                          return shell->view_;
                                        }),
                                        self);
                     }),
                     this);
  }
}

WebKitWebView* Shell::create_view() {
  WebKitUserContentManager* content = bridge_.create_content_manager();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifdef GDK_WINDOWING_X11
  // On X11 the view paints without compositing: the page is text, terminal rows and a few
  // panels, which the CPU paints straight into the window, while the composited path keeps
  // GPU buffers, layer backing stores and a compositor thread in both processes (about a
  // third of the window's memory when idle).
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#endif
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  apply_navigation_policy(view);
  // The driver ends its session by closing the view: that closes the window like its button.
  g_signal_connect(view, "close", to_gcallback([](WebKitWebView*, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     if (shell->window_) gtk_window_close(GTK_WINDOW(shell->window_));
                   }),
                   this);
  if (config_.window.drag_drop) drop_.attach(GTK_WIDGET(view));
  return view;
}

void Shell::create_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.window.title.c_str());
  gtk_window_set_decorated(win, config_.window.decorations);
  gtk_window_set_resizable(win, config_.window.resizable);
  gtk_window_set_default_size(win, config_.window.width, config_.window.height);
  main_ = std::make_shared<MainWindow>(win, config_.window.min_width, config_.window.min_height);
  g_signal_connect(window_, "configure-event", to_gcallback([](GtkWidget* w, GdkEventConfigure* e, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     int width = 0, height = 0;
                     gtk_window_get_size(GTK_WINDOW(w), &width, &height);
                     if (shell->main_) shell->main_->configured(width, height);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", to_gcallback([](GtkWidget*, gpointer self) {
                     static_cast<Shell*>(self)->window_destroyed();
                   }),
                   this);

  view_ = create_view();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  bridge_.attach(view_, main_);
  std::string page = own_page_prefix() + config_.window.page;
  webkit_web_view_load_uri(view_, page.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(win);
}

void Shell::window_destroyed() {
  if (main_) main_->forget();
  bridge_.detach();
  view_ = nullptr;
  window_ = nullptr;
  if (hooks_.run_event) hooks_.run_event(RunEvent::main_window_destroyed);
  // One window: when it is gone the program ends.
  if (hooks_.run_event) hooks_.run_event(RunEvent::exit_requested);
  gtk_main_quit();
}

void Shell::finish() {
  if (hooks_.run_event) hooks_.run_event(RunEvent::exit);
  std::fflush(stdout);
  std::fflush(stderr);
}

void Shell::start() {
  if (!bridge_.make_token()) {
    std::cerr << "ostrel: no system random source for the page token\n";
    std::exit(1);
  }
  create_context();
  // The ready event: the loop runs, the window exists, then the program sets itself up.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<Shell*>(self);
        shell->create_window();
        if (shell->hooks_.setup) {
          ShellContext ctx;
          // One resolver serves all three programs.
          ctx.app_data_dir = []() -> Result<std::string> {
            OTL_ASSIGN(auto dir, platform::resolve_app_data_dir());
            return dir.string();
          };
          std::weak_ptr<MainWindow> weak = shell->main_;
          ctx.main_window = [weak]() -> std::shared_ptr<WindowHandle> {
            auto w = weak.lock();
            return w && w->alive() ? w : nullptr;
          };
          auto result = shell->hooks_.setup(ctx);
          if (!result.ok()) {
            std::cerr << "Failed to setup app: error encountered during setup hook: " << result.error() << "\n";
            std::fflush(stderr);
            _exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  finish();
}

struct ConfigThread {
  AppConfig config;
};

}  // namespace

ShellOptions parse_shell_options(int argc, char** argv) {
  ShellOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  return options;
}

int run_app(AppHooks hooks, ShellOptions options) {
  // The web process paints with Skia on the CPU. Painting on the GPU compiles shaders and
  // keeps GPU contexts, which on a software GL (no GPU driver, as on a remote display) cost
  // more memory and processor time than painting a page of text and terminal rows does.
  // Where the view composites (not on X11, see create_view) it keeps doing so, and a value
  // the user set is kept. Set before the window starts its web processes, which inherit it.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // The configuration is built on a thread with a large stack, as the program has always done.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  ConfigThread job;
  pthread_t thread;
  if (pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            static_cast<ConfigThread*>(p)->config = make_app_config();
            return nullptr;
          },
          &job) != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);

  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "failed to build Ostrel: no display to open the window on (is DISPLAY set?)\n";
    std::exit(1);
  }
  g_set_prgname(job.config.main_binary_name.c_str());
  g_set_application_name(job.config.product_name.c_str());
  static Shell* shell = new Shell(std::move(hooks), options, std::move(job.config));
  shell->start();
  return 0;
}

}  // namespace otl::shell
