#pragma once
// The application's own scheme and what the view may load: our embedded pages are served
// under kOrigin; everything else is refused, and a link the user follows to the web or to
// mail goes to the system's handler.
#include <webkit2/webkit2.h>

#include <string>

namespace otl::shell {

std::string own_origin();
std::string own_page_prefix();
bool is_own_uri(const char* uri);

// Serves the embedded front end on the context, every answer under the given content
// security policy; the text must outlive the context.
void register_app_scheme(WebKitWebContext* context, const std::string& content_security_policy);

// Navigation and response policy of the view, and no second window.
void apply_navigation_policy(WebKitWebView* view);

}  // namespace otl::shell
