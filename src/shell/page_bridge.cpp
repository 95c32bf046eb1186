#include "page_bridge.hpp"

#include <atomic>
#include <optional>

#include "app_scheme.hpp"
#include "delivery_kind.hpp"
#include "main_loop.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"

extern const char* const otl_shell_runtime_js;  // runtime.js, generated into the build

namespace otl::shell {
namespace {

using json = nlohmann::json;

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

bool js_bool_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  bool out = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  return out;
}

// A whole number of bytes from the page, or none for anything else.
std::optional<std::size_t> js_count_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<std::size_t> out;
  if (v && jsc_value_is_number(v)) {
    double d = jsc_value_to_double(v);
    if (d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      out = static_cast<std::size_t>(d);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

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

void replace_marker(std::string& text, const std::string& marker, const std::string& value) {
  auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

bool PageBridge::make_token() {
  std::uint8_t raw[16];
  if (!random_bytes(raw).ok()) return false;
  token_ = hex_lower(raw);
  return true;
}

std::string PageBridge::runtime_script() const {
  std::string s = otl_shell_runtime_js;
  replace_marker(s, "@OTL_TOKEN@", token_);
  replace_marker(s, "@OTL_DELIVERY_KINDS@", delivery_kinds_json());
  return s;
}

WebKitUserContentManager* PageBridge::create_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "otlInvoke", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "otlControl", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::otlInvoke", G_CALLBACK(&PageBridge::on_invoke),
                   this);
  g_signal_connect(content, "script-message-with-reply-received::otlControl", G_CALLBACK(&PageBridge::on_control),
                   this);
  // The runtime (and its token) goes only into the top frame of our own pages.
  std::string allow = own_page_prefix() + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string source = runtime_script();
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

void PageBridge::attach(WebKitWebView* view, std::shared_ptr<MainWindow> main) {
  view_ = view;
  main_ = std::move(main);
  g_signal_connect(view, "load-changed", G_CALLBACK(&PageBridge::load_changed), this);
  hub_ = std::make_shared<ChannelHub>(&post_main, [this](std::string batch, std::string bytes,
                                                         std::function<void()> done) {
    if (!view_) {
      done();
      return;
    }
    // The batch goes in as arguments of a fixed function, not as the text of a script: the
    // page parses one small JSON text, and the raw bytes come as one string beside it that
    // the page reads without parsing. The bytes' text is valid UTF-8 by construction, so it
    // is handed over without a copy or a check.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "batch", g_variant_new_string(batch.c_str()));
    auto* held = new std::string(std::move(bytes));
    GBytes* text = g_bytes_new_with_free_func(held->c_str(), held->size() + 1,
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    g_variant_dict_insert_value(&args, "bytes", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, text, TRUE));
    g_bytes_unref(text);
    auto* cb = new std::function<void()>(std::move(done));
    static constexpr char kDeliver[] = "if (window.__OTL__) window.__OTL__.__deliver(JSON.parse(batch), bytes);";
    // The view only borrows the arguments (it reads them into the call before returning), so
    // the floating reference is ours to drop: left floating, every batch and the flat copy the
    // view makes of it to read it stayed in memory for good.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    webkit_web_view_call_async_javascript_function(
        view_, kDeliver, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* done = static_cast<std::function<void()>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          (*done)();
          delete done;
        },
        cb);
    g_variant_unref(arguments);
  });
}

void PageBridge::detach() { view_ = nullptr; }

void PageBridge::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: callbacks and listeners of the old one are gone.
  bridge->hub_->page_committed();
  bridge->listeners_.clear();
}

bool PageBridge::trusted(JSCValue* message) const {
  if (!jsc_value_is_object(message)) return false;
  std::string token = js_string_property(message, "t");
  return constant_time_equal(token, token_) && is_own_uri(webkit_web_view_get_uri(view_));
}

gboolean PageBridge::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  if (!bridge->trusted(message)) {
    webkit_script_message_reply_return_error_message(reply, "This page may not call the application");
    return TRUE;
  }
  bridge->handle_invoke(message, reply);
  return TRUE;
}

void PageBridge::handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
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

void PageBridge::handle_builtin(const std::string& command, const std::string& body, InvokeResolver& resolver) {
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

gboolean PageBridge::on_control(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  if (!bridge->trusted(message)) {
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
    if (auto id = callback_id()) bridge->hub_->callback_registered(*id, js_bool_property(message, "ack"));
  } else if (op == "ack") {
    auto bytes = js_count_property(message, "bytes");
    if (auto id = callback_id(); id && bytes) bridge->hub_->acknowledge(*id, *bytes);
  } else if (op == "unregister") {
    if (auto id = callback_id()) bridge->hub_->callback_released(*id);
  } else if (op == "startDrag") {
    if (bridge->main_) bridge->main_->start_move_drag();
  } else if (op == "toggleMaximize") {
    if (bridge->main_) bridge->main_->toggle_maximize();
  }
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
  return TRUE;
}

void PageBridge::emit(const std::string& event, const json& payload) {
  std::uint64_t generation = hub_->generation();
  for (auto& [id, listener] : listeners_) {
    if (listener.event != event || listener.generation != generation) continue;
    json raw = {{"event", event}, {"id", id}, {"payload", payload}};
    hub_->call(generation, listener.handler, raw.dump());
  }
}

}  // namespace otl::shell
