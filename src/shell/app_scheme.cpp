/*
 * Answers the web view's requests for the application's own pages from the embedded files, and
 * decides which navigations go ahead. Both halves rest on is_own_uri: serve gives a 404 to a
 * request that fails it, and decide_policy loads a navigation in the view only if it passes.
 * Registration hands the address of the policy text to WebKit, which passes it back to serve as
 * user data with each request.
 */
#include "app_scheme.hpp"

#include <iostream>
#include <optional>
#include <string_view>

#include "main_loop.hpp"
#include "otl/shell/app_config.hpp"
#include "otl/shell/assets.hpp"

namespace otl::shell {
namespace {

// A foreign URI, a path that cannot be normalized and an unknown file all end as 404, a file that
// does not decode as 500 with the decoder's message. Error bodies keep the plain-text type set at
// the start.
void serve(WebKitURISchemeRequest* request, gpointer csp_text) {
  const auto& content_security_policy = *static_cast<const std::string*>(csp_text);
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
  // The stream may be read after this function has returned, so the body moves to the heap and is
  // deleted when the last reference to the GBytes goes.
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : status == 404 ? "Not Found" : "Error");
  // Setting headers replaces all of them, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy.c_str());
  // The browser takes the declared type as it stands, so a script or style sheet with a wrong
  // entry in content_type_for is refused.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // This call takes ownership of the headers, so they are not freed here; the three objects below
  // are still ours to release.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning TRUE on each path tells WebKit that the decision was made here, so its default
// handling does not run.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The remaining types, navigation and new window, both carry a navigation decision, which makes
  // the cast valid.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The type is tested too: one of our own pages asked for in a new window falls through to the
  // ignore at the end.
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
  // A null URI becomes an empty view and matches no prefix, so uri is not null when it is handed
  // to the launcher.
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

}  // namespace

std::string own_origin() { return kOrigin; }

std::string own_page_prefix() { return std::string(kOrigin) + "/"; }

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = own_page_prefix();
  return u.substr(0, prefix.size()) == prefix || u == kOrigin;
}

void register_app_scheme(WebKitWebContext* context, const std::string& content_security_policy) {
  // The cast only fits the gpointer parameter; serve reads the text back as const. No destroy
  // function is given, as the string stays the caller's.
  webkit_web_context_register_uri_scheme(context, kScheme, &serve, const_cast<std::string*>(&content_security_policy),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled so module imports, workers and fetch work on our own origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void apply_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
  g_signal_connect(view, "create", to_gcallback([](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no second window
                   }),
                   nullptr);
}

}  // namespace otl::shell
