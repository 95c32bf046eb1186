/*
 * Manages the current user's autostart entry: finds the .desktop file's path, builds its text, and
 * writes or deletes it. Install and remove each work out the path afresh from the environment, so
 * they meet at the same file only while XDG_CONFIG_HOME and HOME stay unchanged. The Exec value is
 * escaped in two layers, argument quoting first and string escaping last, because a reader undoes
 * them in the opposite order.
 */
#include "otl/platform/login_item.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "otl/core/fs.hpp"

namespace otl::platform {
namespace {

// An empty variable counts as unset, which lets the caller fall through to its next choice.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Desktop entry string values: these escapes are undone before the Exec quoting is read.
std::string escape_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> resolve_login_item_path() {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, since it would resolve against
  // the working directory.
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    config = *xdg;
  } else if (auto home = env_value("HOME")) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return err("Could not resolve the home directory for auto-start");
  }
  return config / "autostart" / (std::string(kLoginItemLabel) + ".desktop");
}

// Both layers apply here: a$b is quoted as "a\$b" and then stored as "a\\$b", so one literal
// backslash ends up as four. The surrounding quotes keep a path with spaces together as one
// argument.
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone % would start a field code
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

// A path containing % is handed to the shell as an argument instead of standing as the executable
// itself. The shell binds it to $0, so the path never becomes part of the script text and needs no
// shell quoting.
std::string login_item_exec(std::string_view program) {
  if (program.find('%') == std::string_view::npos) return quote_exec_argument(program);
  return quote_exec_argument("/bin/sh") + " -c " + quote_exec_argument("exec \"$0\"") + " " +
         quote_exec_argument(program);
}

std::string login_item_text(std::string_view display_name, std::string_view program) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + escape_string_value(display_name) + "\n";
  text += "Exec=" + login_item_exec(program) + "\n";
  return text;
}

Result<void> install_login_item(const std::filesystem::path& program, std::string_view display_name) {
  OTL_ASSIGN(auto path, resolve_login_item_path());
  auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("Could not create autostart directory " + dir.string() + ": " + errno_text(ec.value()));
  AtomicWriteOptions options;
  options.mode = 0644;
  options.temp_path = path.string() + ".tmp";
  // The text goes to the .tmp file beside the entry and is then renamed over it, so a failure
  // before the rename leaves an earlier entry as it was.
  if (auto failure = write_file_atomic(path, login_item_text(display_name, program.string()), options)) {
    switch (failure->step) {
      case AtomicStep::rename:
        return err("Could not install autostart entry " + path.string() + ": " + failure->system);
      case AtomicStep::dir_sync:
        break;  // the entry is already in place
      default:
        return err("Could not write autostart entry " + options.temp_path.string() + ": " + failure->system);
    }
  }
  return ok();
}

Result<void> remove_login_item() {
  OTL_ASSIGN(auto path, resolve_login_item_path());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // An entry that is already gone counts as removed, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return err("Could not remove autostart entry " + path.string() + ": " + errno_text(ec.value()));
  }
  return ok();
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("Could not resolve executable: " + errno_text(ec.value()));
  return exe;
}

}  // namespace otl::platform
