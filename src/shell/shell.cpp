#include "otl/shell/shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channel_hub.hpp"
#include "main_window.hpp"
#include "otl/platform/data_dir.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"
#include "otl/shell/app_config.hpp"
#include "otl/shell/assets.hpp"

extern const char* const otl_shell_runtime_js;  // runtime.js, generated into the build

namespace otl::shell {
namespace {

using json = nlohmann::json;

// Runs fn on the main loop on a later turn, never inline: senders on the main thread still
// get their messages batched.
void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

template <class F>
GCallback to_gcallback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

std::string own_page_prefix() { return std::string(kOrigin) + "/"; }

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = own_page_prefix();
  return u.substr(0, prefix.size()) == prefix || u == kOrigin;
}

// Settles one page call by replying to its script message; replies and the release of the
// WebKit objects always happen on the main loop, whichever thread settles.
class PageReply final : public InvokeResolver {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() override {
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread())
      release();
    else
      post_main(release);
  }
  void resolve(std::string json_text) override { settle('1', std::move(json_text)); }
  void reject(std::string json_text) override { settle('0', std::move(json_text)); }

 private:
  void settle(char tag, std::string json_text) {
    if (settled_.exchange(true)) return;
    auto text = std::make_shared<std::string>();
    text->reserve(json_text.size() + 1);
    text->push_back(tag);
    text->append(json_text);
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    auto send = [reply, context, text] {
      GBytes* bytes = g_bytes_new(text->data(), text->size());
      JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread())
      send();
    else
      post_main(send);
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> settled_{false};
};

std::string js_string_property(JSCValue* obj, const char* name, bool* present = nullptr) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  bool is_string = v && jsc_value_is_string(v);
  if (is_string) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize len = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    out.assign(data ? data : "", len);
    g_bytes_unref(bytes);
  }
  if (present) *present = is_string;
  if (v) g_object_unref(v);
  return out;
}

class Shell {
 public:
  Shell(AppHooks hooks, ShellOptions options, AppConfig config)
      : hooks_(std::move(hooks)), options_(options), config_(std::move(config)) {}

  void start();

 private:
  void create_context();
  void create_window();
  WebKitWebView* create_view();
  std::string runtime_script() const;

  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_control(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  bool trusted(JSCValue* message) const;
  void handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_builtin(const std::string& command, const std::string& body, InvokeResolver& resolver);

  // Shell events (named, listened for by the page).
  void emit(const std::string& event, const json& payload);

  // Files dragged in from outside the program.
  static gboolean drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint, guint,
                                 gpointer self);
  json drag_payload() const;
  void reset_drag();

  void window_destroyed();
  void finish();

  AppHooks hooks_;
  ShellOptions options_;
  AppConfig config_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<MainWindow> main_;
  std::shared_ptr<ChannelHub> hub_;
  bool view_given_to_automation_ = false;

  struct Listener {
    std::string event;
    std::uint32_t handler;
    std::uint64_t generation;
  };
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_event_id_ = 1;

  GdkDragContext* drag_ = nullptr;
  std::vector<std::string> drag_paths_;
  bool drag_entered_ = false;
  int drag_x_ = 0, drag_y_ = 0;
  guint drag_leave_source_ = 0;
};

std::string Shell::runtime_script() const {
  std::string s = otl_shell_runtime_js;
  const std::string marker = "@OTL_TOKEN@";
  auto at = s.find(marker);
  if (at != std::string::npos) s.replace(at, marker.size(), token_);
  return s;
}

void Shell::create_context() {
  // The default data manager keeps local storage across starts (the page keeps its view
  // preferences there).
  context_ = webkit_web_context_new();
  if (options_.automation) webkit_web_context_set_automation_allowed(context_, TRUE);
  webkit_web_context_register_uri_scheme(context_, kScheme, &Shell::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure and CORS-enabled so module imports, workers and fetch work on our own origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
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
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "otlInvoke", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "otlControl", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::otlInvoke", G_CALLBACK(&Shell::on_invoke), this);
  g_signal_connect(content_, "script-message-with-reply-received::otlControl", G_CALLBACK(&Shell::on_control), this);
  // The runtime (and its token) goes only into the top frame of our own pages.
  std::string allow = own_page_prefix() + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string source = runtime_script();
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content_, "settings", settings, "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Shell::decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Shell::load_changed), this);
  g_signal_connect(view, "create", to_gcallback([](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no second window
                   }),
                   nullptr);
  // The driver ends its session by closing the view: that closes the window like its button.
  g_signal_connect(view, "close", to_gcallback([](WebKitWebView*, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     if (shell->window_) gtk_window_close(GTK_WINDOW(shell->window_));
                   }),
                   this);
  if (config_.window.drag_drop) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Shell::drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Shell::drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Shell::drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Shell::drag_data_received), this);
  }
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
  hub_ = std::make_shared<ChannelHub>(&post_main, [this](std::string script, std::function<void()> done) {
    if (!view_) {
      done();
      return;
    }
    auto* cb = new std::function<void()>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* done = static_cast<std::function<void()>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          (*done)();
          delete done;
        },
        cb);
  });
  std::string page = own_page_prefix() + config_.window.page;
  webkit_web_view_load_uri(view_, page.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(win);
}

void Shell::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  int status = 200;
  std::string body;
  std::string type = "text/plain; charset=utf-8";
  const EmbeddedFile* file = nullptr;
  std::optional<std::string> key;
  if (is_own_uri(uri)) key = normalize_request_path(path ? path : "/");
  if (key) file = AssetTable::embedded().find(*key);
  if (!file) {
    status = 404;
    body = "Not found";
  } else {
    auto decoded = brotli_decode(file->compressed, file->size);
    if (!decoded.ok()) {
      status = 500;
      body = decoded.error();
    } else {
      body = std::move(decoded).value();
      type = content_type_for(*key);
    }
  }
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : status == 404 ? "Not Found" : "Error");
  // Setting headers replaces all of them, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", shell->config_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Shell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing but our own pages loads in the view. A link the user follows to the web or to
  // mail opens in the system's handler instead; anything else (a dropped file navigating
  // to file://, a script redirect) is simply refused.
  bool followed = webkit_navigation_action_is_user_gesture(action) &&
                  (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  std::string_view u = uri ? uri : "";
  bool external = u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0 || u.rfind("mailto:", 0) == 0;
  if (followed && external) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      std::cerr << "ostrel: could not open " << u << " in the system browser: " << (error ? error->message : "")
                << "\n";
      if (error) g_error_free(error);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: callbacks and listeners of the old one are gone.
  shell->hub_->page_committed();
  shell->listeners_.clear();
}

bool Shell::trusted(JSCValue* message) const {
  if (!jsc_value_is_object(message)) return false;
  std::string token = js_string_property(message, "t");
  return constant_time_equal(token, token_) && is_own_uri(webkit_web_view_get_uri(view_));
}

gboolean Shell::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!shell->trusted(message)) {
    webkit_script_message_reply_return_error_message(reply, "This page may not call the application");
    return TRUE;
  }
  shell->handle_invoke(message, reply);
  return TRUE;
}

void Shell::handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto resolver = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  Invoke invoke;
  invoke.command = js_string_property(message, "c");
  bool has_args = false;
  invoke.body = js_string_property(message, "a", &has_args);
  if (!has_args) {
    bool has_bytes = false;
    std::string encoded = js_string_property(message, "b", &has_bytes);
    if (has_bytes) {
      auto decoded = base64_decode(encoded);
      invoke.body = decoded ? std::move(*decoded) : std::string();
      invoke.raw_body = true;
    } else {
      invoke.body = "{}";
    }
  }
  if (invoke.command.rfind("plugin:", 0) == 0) {
    handle_builtin(invoke.command, invoke.body, *resolver);
    return;
  }
  invoke.resolver = resolver;
  invoke.channels = hub_->sink_for_current_page();
  std::weak_ptr<MainWindow> weak = main_;
  invoke.main_window = [weak]() -> std::shared_ptr<WindowHandle> {
    auto w = weak.lock();
    return w && w->alive() ? w : nullptr;
  };
  std::string command = invoke.command;
  bool handled = hooks_.invoke && hooks_.invoke(invoke);
  if (!handled) resolver->reject(json("Command " + command + " not found").dump());
}

void Shell::handle_builtin(const std::string& command, const std::string& body, InvokeResolver& resolver) {
  json args = json::parse(body, nullptr, false);
  if (!args.is_object()) args = json::object();
  if (command == "plugin:event|listen") {
    auto event = args.find("event");
    auto handler = args.find("handler");
    if (event == args.end() || !event->is_string() || handler == args.end() || !handler->is_number_unsigned() ||
        handler->get<std::uint64_t>() > UINT32_MAX) {
      resolver.reject(json("invalid args for command " + command).dump());
      return;
    }
    std::uint64_t id = next_event_id_++;
    listeners_[id] = Listener{event->get<std::string>(), handler->get<std::uint32_t>(), hub_->generation()};
    resolver.resolve(json(id).dump());
    return;
  }
  if (command == "plugin:event|unlisten") {
    auto id = args.find("eventId");
    if (id != args.end() && id->is_number_unsigned()) listeners_.erase(id->get<std::uint64_t>());
    resolver.resolve("null");
    return;
  }
  resolver.reject(json("Command " + command + " not found").dump());
}

gboolean Shell::on_control(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!shell->trusted(message)) {
    webkit_script_message_reply_return_error_message(reply, "This page may not call the application");
    return TRUE;
  }
  std::string op = js_string_property(message, "op");
  auto callback_id = [&]() -> std::optional<std::uint32_t> {
    JSCValue* v = jsc_value_object_get_property(message, "id");
    std::optional<std::uint32_t> out;
    if (v && jsc_value_is_number(v)) {
      double d = jsc_value_to_double(v);
      if (d >= 1 && d <= UINT32_MAX) out = static_cast<std::uint32_t>(d);
    }
    if (v) g_object_unref(v);
    return out;
  };
  if (op == "register") {
    if (auto id = callback_id()) shell->hub_->callback_registered(*id);
  } else if (op == "unregister") {
    if (auto id = callback_id()) shell->hub_->callback_released(*id);
  } else if (op == "startDrag") {
    if (shell->main_) shell->main_->start_move_drag();
  } else if (op == "toggleMaximize") {
    if (shell->main_) shell->main_->toggle_maximize();
  }
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
  return TRUE;
}

void Shell::emit(const std::string& event, const json& payload) {
  std::uint64_t generation = hub_->generation();
  for (auto& [id, listener] : listeners_) {
    if (listener.event != event || listener.generation != generation) continue;
    json raw = {{"event", event}, {"id", id}, {"payload", payload}};
    hub_->call(generation, listener.handler, raw.dump());
  }
}

json Shell::drag_payload() const {
  int scale = view_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(view_))) : 1;
  return {{"paths", drag_paths_}, {"position", {{"x", drag_x_ * scale}, {"y", drag_y_ * scale}}}};
}

void Shell::reset_drag() {
  if (drag_leave_source_) g_source_remove(drag_leave_source_);
  drag_leave_source_ = 0;
  drag_ = nullptr;
  drag_paths_.clear();
  drag_entered_ = false;
}

gboolean Shell::drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (gtk_drag_get_source_widget(context)) return FALSE;  // a drag inside the page itself
  if (shell->drag_leave_source_) {
    g_source_remove(shell->drag_leave_source_);
    shell->drag_leave_source_ = 0;
  }
  if (shell->drag_ != context) {
    shell->reset_drag();
    shell->drag_ = context;
  }
  shell->drag_x_ = x;
  shell->drag_y_ = y;
  if (shell->drag_entered_) shell->emit("otl://drag-over", shell->drag_payload());
  return FALSE;  // the view goes on handling the drag for the page
}

void Shell::drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                               guint, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (gtk_drag_get_source_widget(context) || context != shell->drag_) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  shell->drag_paths_ = std::move(paths);
  if (!shell->drag_entered_) {
    shell->drag_entered_ = true;
    shell->emit("otl://drag-enter", shell->drag_payload());
  }
}

void Shell::drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (context != shell->drag_ || !shell->drag_entered_) return;
  // GTK sends a leave right before every drop; only a leave that no drop follows counts.
  if (shell->drag_leave_source_) g_source_remove(shell->drag_leave_source_);
  shell->drag_leave_source_ = g_timeout_add(
      50,
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<Shell*>(self);
        shell->drag_leave_source_ = 0;
        shell->emit("otl://drag-leave", json{{"paths", json::array()}, {"position", nullptr}});
        shell->reset_drag();
        return G_SOURCE_REMOVE;
      },
      shell);
}

gboolean Shell::drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (context != shell->drag_ || !shell->drag_entered_) return FALSE;
  shell->drag_x_ = x;
  shell->drag_y_ = y;
  shell->emit("otl://drag-drop", shell->drag_payload());
  shell->reset_drag();
  return FALSE;
}

void Shell::window_destroyed() {
  if (main_) main_->forget();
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
  std::uint8_t raw[16];
  if (!random_bytes(raw).ok()) {
    std::cerr << "ostrel: no system random source for the page token\n";
    std::exit(1);
  }
  token_ = hex_lower(raw);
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
