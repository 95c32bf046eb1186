#pragma once
// The per-user login item that starts the desktop program at login: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart).
#include <filesystem>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl::platform {

inline constexpr std::string_view kLoginItemLabel = "com.ostrel.vantle.autostart";

// The entry's path, or "Could not resolve the home directory for auto-start".
Result<std::filesystem::path> resolve_login_item_path();

// One Exec argument as the Desktop Entry format needs it: quoted, with `"`, `` ` ``, `$` and
// `\` escaped inside the quotes, `%` doubled, then the file's string escapes applied, so that
// a launcher runs exactly this path.
std::string quote_exec_argument(std::string_view argument);

// The Exec value that starts the program. Launchers look the program up in the raw Exec
// value before they turn "%%" back into "%", so a path holding "%" is started through
// /bin/sh, which receives the path as its own argument.
std::string login_item_exec(std::string_view program);

// The whole entry text for the program.
std::string login_item_text(std::string_view display_name, std::string_view program);

// Writes the entry through a temporary sibling and renames it into place.
Result<void> install_login_item(const std::filesystem::path& program, std::string_view display_name);
// Deletes the entry; an absent entry is fine.
Result<void> remove_login_item();

// The running program's absolute path, or "Could not resolve executable: {}".
Result<std::filesystem::path> current_executable();

}  // namespace otl::platform
