#include "otl/platform/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "otl/core/env.hpp"

namespace otl::platform {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = read_env_nonempty("HOME")) return std::filesystem::path(*home);
  // No HOME: the user database still knows the home directory.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir() {
  if (auto xdg = env_value("XDG_DATA_HOME")) {
    std::filesystem::path p(*xdg);
    // The XDG base directory rules ignore a relative value.
    if (p.is_absolute()) return p / kAppIdentifier;
  }
  auto home = home_dir();
  if (!home) return err("unknown path");
  return *home / ".local" / "share" / kAppIdentifier;
}

// Trimmed, so the desktop program and the daemon agree on a value with blanks around it.
std::filesystem::path apply_data_dir_override(std::filesystem::path dir) {
  if (auto v = read_env_nonempty(kDataDirVariable)) return std::filesystem::path(*v);
  return dir;
}

Result<std::filesystem::path> resolve_data_dir(const std::optional<std::filesystem::path>& option) {
  if (option && !option->empty()) return *option;
  if (auto v = read_env_nonempty(kDataDirVariable)) return std::filesystem::path(*v);
  return resolve_app_data_dir();
}

std::filesystem::path canonicalize_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) return dir;
  return canonical;
}

}  // namespace otl::platform
