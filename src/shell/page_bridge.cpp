#include "page_bridge.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "app_scheme.hpp"
#include "delivery_kind.hpp"
#include "main_loop.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"
#include "webext/page_ring.hpp"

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

// The upload slot a call names ("s": [slot, length, generation], whole numbers): nothing when
// it names none, a refusal when "s" is there in another shape.
std::optional<Result<upload_slots::Reference>> slot_reference(JSCValue* message) {
  JSCValue* v = jsc_value_object_get_property(message, "s");
  std::optional<Result<upload_slots::Reference>> out;
  if (v && jsc_value_is_array(v)) {
    std::uint64_t parts[3] = {};
    bool whole = true;
    for (guint i = 0; i < 3; ++i) {
      JSCValue* part = jsc_value_object_get_property_at_index(v, i);
      double d = part && jsc_value_is_number(part) ? jsc_value_to_double(part) : -1;
      if (part) g_object_unref(part);
      whole = whole && d >= 0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::uint64_t>(d));
      if (whole) parts[i] = static_cast<std::uint64_t>(d);
    }
    if (whole)
      out = upload_slots::Reference{parts[0], parts[1], parts[2]};
    else
      out = err(std::string("An upload slot reference is three whole numbers: slot, length and generation"));
  } else if (v && !jsc_value_is_undefined(v)) {
    out = err(std::string("An upload slot reference is three whole numbers: slot, length and generation"));
  }
  if (v) g_object_unref(v);
  return out;
}

void replace_marker(std::string& text, const std::string& marker, const std::string& value) {
  auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

// A memory file the web process may read and map but not resize: a shrunk file would fault
// the shell's next write into its mapping. With `bytes`, the file holds them and is sealed
// against writes too.
int sealed_memory_file(std::size_t size, std::string_view bytes = {}) {
  int fd = memfd_create("otl-page-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    ssize_t n = pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL | (bytes.empty() ? 0 : F_SEAL_WRITE);
  if (!ok || fcntl(fd, F_ADD_SEALS, seals) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A message carrying a copy of `fd` in its descriptor list.
WebKitUserMessage* message_with_fd(const char* name, GVariant* parameters, int fd) {
  GUnixFDList* list = g_unix_fd_list_new();
  WebKitUserMessage* message = nullptr;
  if (g_unix_fd_list_append(list, fd, nullptr) >= 0)
    message = webkit_user_message_new_with_fd_list(name, parameters, list);
  else
    g_variant_unref(g_variant_ref_sink(parameters));
  g_object_unref(list);
  return message;
}

}  // namespace

// One page's byte ring: kMaxInFlight slots, one for each batch the page may have in hand. A
// slot is written again only after the page answered for the batch in it, and the page's
// runtime copies each item out before it answers, so nothing the page keeps lies in the ring.
struct PageBridge::Ring {
  static constexpr std::size_t kSlots = ChannelHub::kMaxInFlight;
  // A batch holds at most kBatchBytes unless one message alone is larger; such a batch up to
  // a whole window still fits a slot, a larger one travels in a memory file of its own.
  static constexpr std::size_t kSlotBytes = ChannelHub::kWindowBytes;
  std::uint64_t generation = 0;
  int fd = -1;
  std::uint8_t* base = nullptr;
  bool busy[kSlots] = {};
  ~Ring() {
    if (base) munmap(base, kSlots * kSlotBytes);
    if (fd >= 0) close(fd);
  }
};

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
  hub_ = std::make_shared<ChannelHub>(
      &post_main, [this](std::uint64_t generation, std::string batch, std::string bytes, std::function<void()> done) {
        deliver(generation, std::move(batch), std::move(bytes), std::move(done));
      });
}

void PageBridge::deliver(std::uint64_t generation, std::string batch, std::string bytes, std::function<void()> done) {
  // A batch of a page that is gone is not run in the next one.
  if (!view_ || generation != hub_->generation()) {
    done();
    return;
  }
  switch (path_) {
    case Path::ring:
      deliver_by_ring(generation, std::move(batch), std::move(bytes), std::move(done));
      return;
    case Path::waiting:
    case Path::script:
      deliver_by_script(std::move(batch), std::move(bytes), std::move(done));
      return;
  }
}

void PageBridge::offer_ring(std::uint64_t generation) {
  // The old page's ring goes with it; what waited for it was that page's.
  ring_.reset();
  path_ = Path::script;
  if (!view_ || !is_own_uri(webkit_web_view_get_uri(view_))) return;
  auto ring = std::make_shared<Ring>();
  ring->generation = generation;
  ring->fd = sealed_memory_file(Ring::kSlots * Ring::kSlotBytes);
  if (ring->fd < 0) return;
  void* base = mmap(nullptr, Ring::kSlots * Ring::kSlotBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ring->fd, 0);
  if (base == MAP_FAILED) return;
  ring->base = static_cast<std::uint8_t*>(base);
  WebKitUserMessage* message = message_with_fd(page_ring::kRing, g_variant_new("(t)", generation), ring->fd);
  if (!message) return;
  ring_ = std::move(ring);
  path_ = Path::waiting;
  struct Offer {
    PageBridge* bridge;
    std::weak_ptr<int> life;
    std::uint64_t generation;
  };
  webkit_web_view_send_message_to_page(
      view_, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
        WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // Without our module in the web process the message goes unanswered as unhandled.
        bool taken = answer && g_strcmp0(webkit_user_message_get_name(answer), "ok") == 0;
        if (answer) g_object_unref(answer);
        if (!offer->life.expired()) offer->bridge->ring_answered(offer->generation, taken);
      },
      new Offer{this, life_, generation});
}

void PageBridge::offer_upload_slots() {
  // Once per page: a load that finishes without a commit (one that failed) leaves the page,
  // and the writer its runtime holds, as they were.
  if (slots_ || !view_ || !is_own_uri(webkit_web_view_get_uri(view_))) return;
  auto slots = UploadSlots::create();
  if (!slots) return;
  WebKitUserMessage* message =
      message_with_fd(upload_slots::kOffer, g_variant_new("(t)", static_cast<guint64>(hub_->generation())), slots->fd());
  if (!message) return;
  // Taken at once: a reference can only come once the page's runtime has the writer, and
  // without our module the page never gets one, so the answer changes nothing here.
  slots_ = std::move(slots);
  webkit_web_view_send_message_to_page(
      view_, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (answer) g_object_unref(answer);
      },
      nullptr);
}

void PageBridge::ring_answered(std::uint64_t generation, bool taken) {
  if (path_ != Path::waiting || !ring_ || ring_->generation != generation) return;  // a later page's ring
  if (!taken) ring_.reset();
  path_ = taken ? Path::ring : Path::script;
}

void PageBridge::deliver_by_ring(std::uint64_t generation, std::string batch, std::string bytes,
                                 std::function<void()> done) {
  auto ring = ring_;
  std::size_t slot = Ring::kSlots;
  if (bytes.size() <= Ring::kSlotBytes)
    for (std::size_t i = 0; i < Ring::kSlots; ++i)
      if (!ring->busy[i]) {
        slot = i;
        break;
      }
  std::size_t offset = slot < Ring::kSlots ? slot * Ring::kSlotBytes : 0;
  GVariant* parameters = g_variant_new("(tstt)", static_cast<guint64>(generation), batch.c_str(),
                                       static_cast<guint64>(offset), static_cast<guint64>(bytes.size()));
  WebKitUserMessage* message = nullptr;
  if (slot < Ring::kSlots) {
    if (!bytes.empty()) std::memcpy(ring->base + offset, bytes.data(), bytes.size());
    ring->busy[slot] = true;
    message = webkit_user_message_new(page_ring::kBatch, parameters);
  } else {
    int fd = sealed_memory_file(bytes.size(), bytes);
    if (fd >= 0) {
      message = message_with_fd(page_ring::kBatch, parameters, fd);
      close(fd);
    } else {
      g_variant_unref(g_variant_ref_sink(parameters));
    }
  }
  if (!message) {
    // No memory for the batch's own file: a script call carries it, in the same order over
    // WebKit's channel as the ring batches around it.
    deliver_by_script(std::move(batch), std::move(bytes), std::move(done));
    return;
  }
  struct Sent {
    std::shared_ptr<Ring> ring;
    std::size_t slot;
    std::function<void()> done;
  };
  webkit_web_view_send_message_to_page(
      view_, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (answer) g_object_unref(answer);
        if (sent->slot < Ring::kSlots) sent->ring->busy[sent->slot] = false;
        sent->done();
      },
      new Sent{std::move(ring), slot, std::move(done)});
}

void PageBridge::deliver_by_script(std::string batch, std::string raw, std::function<void()> done) {
  // The batch goes in as arguments of a fixed function, not as the text of a script: the
  // page parses one small JSON text, and the raw bytes come as one string beside it that
  // the page reads without parsing. The bytes' text is valid UTF-8 by construction, so it
  // is handed over without a copy or a check.
  auto* held = new std::string();
  held->reserve(raw.size() + raw.size() / 8 + 1);
  ChannelHub::append_page_bytes(*held, raw);
  raw = {};
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "batch", g_variant_new_string(batch.c_str()));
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
}

void PageBridge::detach() { view_ = nullptr; }

void PageBridge::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  if (event == WEBKIT_LOAD_FINISHED) {
    bridge->offer_upload_slots();
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // References into the old page's slots are refused from here on.
  bridge->slots_.reset();
  // A new page: callbacks and listeners of the old one are gone.
  bridge->hub_->page_committed();
  bridge->listeners_.clear();
  bridge->offer_ring(bridge->hub_->generation());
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
  if (auto ref = slot_reference(message)) {
    // A chunk whose bytes the page put into an upload slot: they come out here, checked, and
    // stand for its text.
    Result<std::string> bytes = err(std::string("This page has no upload slots"));
    if (!*ref)
      bytes = err(ref->error());
    else if (slots_)
      bytes = slots_->take(**ref);
    if (!bytes) {
      resolver->reject(json(bytes.error()).dump());
      return;
    }
    invoke.content = std::make_shared<std::string>(std::move(*bytes));
  }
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
