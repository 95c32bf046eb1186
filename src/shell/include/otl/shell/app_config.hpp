#pragma once
// The application configuration the window shell is built from: identity, the one window and
// the content security policy of the page. Built once before the event loop starts.
#include <cstdint>
#include <string>

namespace otl::shell {

// Our own pages are served from here; nothing else may load in the view.
inline constexpr const char* kScheme = "otl";
inline constexpr const char* kOrigin = "otl://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 1100;  // logical pixels
  int height = 780;
  int min_width = 720;
  int min_height = 480;
  bool decorations = false;
  bool resizable = true;
  bool drag_drop = true;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string authors;
  std::string package_name;
  WindowConfig window;
  std::string content_security_policy;
};

AppConfig make_app_config();

}  // namespace otl::shell
