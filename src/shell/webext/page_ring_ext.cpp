// The web-process side of the page's byte ring and of its upload slots. The shell maps one shared memory file per
// page, copies each batch's raw bytes into it and sends a small message naming where they
// lie; this module copies them once into a typed array of the page's engine and hands that to
// the page's runtime, so no batch goes through fresh shared memory of WebKit's message channel. Only messages
// from the shell's own process reach these handlers (WebKit's channel), only the main frame
// of our own page gets a delivery, and page script sees nothing of the ring but the
// delivery's bytes: no descriptor, no path, no function of ours. The upload slots go the
// other way (upload_slots.hpp): the page's runtime gets one function from here, which copies
// a chunk's bytes into a free slot and answers where they lie; it can write nothing else.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <memory>

#include "page_ring.hpp"
#include "upload_slots.hpp"

namespace {

namespace ring = otl::shell::page_ring;

std::string g_origin;  // our pages' origin, from the shell

bool own_uri(const char* uri) {
  if (!uri || g_origin.empty()) return false;
  std::string_view u(uri);
  return u == g_origin || (u.size() > g_origin.size() && u.substr(0, g_origin.size()) == g_origin &&
                           u[g_origin.size()] == '/');
}

// A read-only mapping of a memory file.
struct Mapping {
  const std::uint8_t* base = nullptr;
  std::size_t size = 0;
};

// The one descriptor a message carries (ours to close), or -1.
int message_descriptor(WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return -1;
  return g_unix_fd_list_get(fds, 0, nullptr);
}

Mapping* map_descriptor(WebKitUserMessage* message) {
  int fd = message_descriptor(message);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* base = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    base = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto* m = new Mapping;
  m->base = static_cast<const std::uint8_t*>(base);
  m->size = static_cast<std::size_t>(st.st_size);
  return m;
}

void release(Mapping* m) {
  if (!m) return;
  munmap(const_cast<std::uint8_t*>(m->base), m->size);
  delete m;
}

// The page's upload slots, mapped for writing; kept by the writer function given to the page as
// long as that function lives.
struct SlotsMapping {
  void* base = nullptr;
  ~SlotsMapping() {
    if (base) munmap(base, otl::shell::upload_slots::kFileBytes);
  }
};

std::shared_ptr<SlotsMapping> map_slots(WebKitUserMessage* message) {
  int fd = message_descriptor(message);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* base = MAP_FAILED;
  // Only a file of the slots' size, sealed against shrinking: a shorter one would fault here.
  int seals = fcntl(fd, F_GET_SEALS);
  if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == otl::shell::upload_slots::kFileBytes &&
      seals >= 0 && (seals & F_SEAL_SHRINK))
    base = mmap(nullptr, otl::shell::upload_slots::kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto m = std::make_shared<SlotsMapping>();
  m->base = base;
  return m;
}

// The writer the page's runtime calls with a chunk (a Uint8Array): answers where its bytes
// now lie as generation * 8 + slot, or -1 when no slot is free (or the value is no chunk).
double write_upload_slot(JSCValue* bytes, gpointer data) {
  static_assert(otl::shell::upload_slots::kSlots <= 8);
  auto& slots = *static_cast<std::shared_ptr<SlotsMapping>*>(data);
  if (!bytes || !jsc_value_is_typed_array(bytes) || jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8)
    return -1;
  gsize length = 0;
  auto* at = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &length));
  if (!at && length) return -1;
  auto ref = otl::shell::upload_slots::write_slot(slots->base, std::string_view(at ? at : "", length));
  if (!ref) return -1;
  return static_cast<double>(ref->generation) * 8 + static_cast<double>(ref->slot);
}

// Gives the document's runtime its slot writer: __OTL__.__adoptUploadSlots(writer).
bool give_slot_writer(JSCContext* context, std::shared_ptr<SlotsMapping> slots) {
  JSCValue* runtime = jsc_context_get_value(context, "__OTL__");
  JSCValue* adopt = jsc_value_is_object(runtime) ? jsc_value_object_get_property(runtime, "__adoptUploadSlots") : nullptr;
  bool given = false;
  if (adopt && jsc_value_is_function(adopt)) {
    JSCValue* writer = jsc_value_new_function(
        context, "writeUploadSlot", G_CALLBACK(&write_upload_slot), new std::shared_ptr<SlotsMapping>(std::move(slots)),
        [](gpointer p) { delete static_cast<std::shared_ptr<SlotsMapping>*>(p); }, G_TYPE_DOUBLE, 1, JSC_TYPE_VALUE);
    JSCValue* result = jsc_value_function_call(adopt, JSC_TYPE_VALUE, writer, G_TYPE_NONE);
    given = result && !jsc_context_get_exception(context);
    if (result) g_object_unref(result);
    g_object_unref(writer);
    jsc_context_clear_exception(context);
  }
  if (adopt) g_object_unref(adopt);
  if (runtime) g_object_unref(runtime);
  return given;
}

// The ring of the page's document as it was when the ring came: a batch is delivered only
// into that same document (its script context), so what the shell sent for a page that has
// since gone is dropped rather than run in the next one.
struct PageState {
  std::uint64_t generation = 0;
  Mapping* ring = nullptr;
  JSCContext* document = nullptr;
  // The typed array that batches are copied into, kept for the document: a fresh one per
  // batch cost the page new memory (page faults and zeroing) for every batch.
  JSCValue* scratch = nullptr;
  std::size_t scratch_size = 0;
  void drop() {
    if (scratch) g_object_unref(scratch);
    scratch = nullptr;
    scratch_size = 0;
    release(ring);
    ring = nullptr;
    generation = 0;
    if (document) g_object_unref(document);
    document = nullptr;
  }
  ~PageState() { drop(); }
};

PageState* state_of(WebKitWebPage* page) {
  return static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "otl-page-ring"));
}

void reply(WebKitUserMessage* message, bool ok) {
  webkit_user_message_send_reply(message, webkit_user_message_new(ok ? "ok" : "refused", nullptr));
}

// Runs __OTL__.__deliverBinary(batch, bytes) in the main world of the page's main frame.
bool deliver(PageState& state, const char* batch_text, Mapping* mapping, std::size_t offset, std::size_t length) {
  JSCContext* context = state.document;
  bool ran = false;
  JSCValue* runtime = jsc_context_get_value(context, "__OTL__");
  JSCValue* fn = jsc_value_is_object(runtime) ? jsc_value_object_get_property(runtime, "__deliverBinary") : nullptr;
  if (fn && jsc_value_is_function(fn)) {
    // One copy out of the ring into memory of the page's engine: an array buffer over the
    // ring itself would put page data outside the engine's own heap cage, which the web
    // process refuses (it aborts). The runtime copies each item out before it returns.
    if (!state.scratch || state.scratch_size < length) {
      if (state.scratch) g_object_unref(state.scratch);
      state.scratch_size = std::max<std::size_t>(length, std::size_t{1} << 20);
      state.scratch = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, state.scratch_size);
    }
    gsize got = 0;
    auto* into = state.scratch ? static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(state.scratch, &got)) : nullptr;
    JSCValue* batch = jsc_value_new_from_json(context, batch_text);
    if (batch && into && got >= length) {
      if (length) std::memcpy(into, mapping->base + offset, length);
      JSCValue* result = jsc_value_function_call(fn, JSC_TYPE_VALUE, batch, JSC_TYPE_VALUE, state.scratch, G_TYPE_NONE);
      if (result) g_object_unref(result);
      ran = true;
    }
    if (batch) g_object_unref(batch);
    jsc_context_clear_exception(context);
  }
  if (fn) g_object_unref(fn);
  if (runtime) g_object_unref(runtime);
  return ran;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  bool is_ring = g_strcmp0(name, ring::kRing) == 0;
  bool is_slots = g_strcmp0(name, otl::shell::upload_slots::kOffer) == 0;
  if (!is_ring && !is_slots && g_strcmp0(name, ring::kBatch) != 0) return FALSE;
  PageState* state = state_of(page);
  // Deprecated without a replacement (frames of other sites may live in other processes); our
  // pages are one site, so their main frame is always in this process.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!state || !frame || !own_uri(webkit_frame_get_uri(frame)) || !params) {
    reply(message, false);
    return TRUE;
  }
  if (is_slots) {
    // Into the document that is there now; the shell sends the slots once per page commit.
    bool given = false;
    auto slots = g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")) ? map_slots(message) : nullptr;
    if (slots) {
      JSCContext* document = webkit_frame_get_js_context(frame);
      given = document && give_slot_writer(document, std::move(slots));
      if (document) g_object_unref(document);
    }
    reply(message, given);
    return TRUE;
  }
  if (is_ring) {
    guint64 generation = 0;
    Mapping* m = g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")) ? map_descriptor(message) : nullptr;
    if (m) g_variant_get(params, "(t)", &generation);
    state->drop();
    if (m) {
      state->ring = m;
      state->generation = generation;
      state->document = webkit_frame_get_js_context(frame);
    }
    reply(message, m != nullptr);
    return TRUE;
  }
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(tstt)"))) {
    reply(message, false);
    return TRUE;
  }
  guint64 generation = 0, offset = 0, length = 0;
  const char* batch = nullptr;
  g_variant_get(params, "(t&stt)", &generation, &batch, &offset, &length);
  // A batch of an earlier page (its document is gone) or beyond its memory is dropped.
  bool ok = false;
  JSCContext* document = generation != 0 && generation == state->generation ? webkit_frame_get_js_context(frame) : nullptr;
  if (document && document == state->document) {
    Mapping* own = map_descriptor(message);
    Mapping* m = own ? own : state->ring;
    if (m && length <= m->size && offset <= m->size - length) ok = deliver(*state, batch, m, offset, length);
    release(own);
  }
  if (document) g_object_unref(document);
  reply(message, ok);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), "otl-page-ring", new PageState,
                         [](gpointer p) { delete static_cast<PageState*>(p); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) return;
  g_origin = g_variant_get_string(data, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
