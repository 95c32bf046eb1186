/*
 * Fills in the application's fixed identity, its window title and the content security policy, the
 * text that limits where a page may load scripts, styles, images and connections from.
 */
#include "otl/shell/app_config.hpp"

#include <string_view>
#include <utility>

namespace otl::shell {

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = "Ostrel";
  c.main_binary_name = "ostrel";
  c.version = "0.5.2";
  c.identifier = "com.ostrel.vantle";
  c.description = "Production Vantle v2 baseline for Ostrel";
  c.authors = "";
  c.package_name = "ostrel";
  c.window.title = c.product_name;
  // The command channel is served on the page's own origin.
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"style-src-elem", "'self' 'unsafe-inline'"},
      {"style-src-attr", "'self'"},
      {"img-src", "'self' data:"},
      {"connect-src", std::string("'self' ipc: ") + kOrigin},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
  };
  // Joins the pairs in table order, the separator going in front of each but the first:
  // "default-src 'self'; script-src 'self'; style-src 'self'" and so on.
  for (const auto& [name, sources] : directives) {
    if (!c.content_security_policy.empty()) c.content_security_policy += "; ";
    c.content_security_policy += std::string(name) + " " + sources;
  }
  return c;
}

}  // namespace otl::shell
