// The autostart entry is run by a real desktop-entry launcher (GLib's), so the quoting is
// checked the way a login session reads it, not against our own reading.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "otl/core/fs.hpp"
#include "otl/platform/login_item.hpp"

namespace otl {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "otl-login-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts the entry through GLib and waits for the program to write its marker. Failures come back
// as text in angle brackets, which cannot equal the expected output, so the caller's comparison
// fails and shows the reason.
std::string launch_and_read(const std::filesystem::path& entry, const std::filesystem::path& marker) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return "<entry not readable>";
  GError* error = nullptr;
  gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (!launched) {
    std::string message = error ? error->message : "launch failed";
    g_clear_error(&error);
    return "<" + message + ">";
  }
  // Waits up to 200 times 25 ms, about 5 seconds. The shell creates the marker before printf fills
  // it, so only a closing '#' proves the text is complete.
  for (int i = 0; i < 200; ++i) {
    if (auto text = read_file(marker, nullptr); text && !text->empty() && text->back() == '#') return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "<program did not run>";
}

TEST(LoginItem, LauncherRunsExactlyTheProgram) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  // Each name serves as both a folder and part of the program's file name, so its special
  // characters occur twice in the path.
  const char* names[] = {
      "plain",       "with blank",     "q\"uote",    "single'quote", "dollar$HOME", "back\\slash",
      "per%fcent%%", "tick`id`",       "semi;colon&amp|pipe", "tab\tand\nline", "~tilde*star?(paren)",
      "unicode-ü-名前",
  };
  int n = 0;
  for (const char* name : names) {
    // n rises here, so the first round uses "dir 0" and "marker-1". Fresh markers keep one round's
    // output from satisfying the next.
    auto folder = dir.path() / ("dir " + std::to_string(n++)) / name;
    std::filesystem::create_directories(folder);
    auto marker = dir.path() / ("marker-" + std::to_string(n));
    auto program = folder / (std::string(name) + " prog");
    // Prints its own path and its argument count, then a terminator.
    std::string script = "#!/bin/sh\nprintf '%s\\n%s\\n#' \"$0\" \"$#\" > '" + marker.string() + "'\n";
    // The returned optional holds an error, so no value means success. Mode 0755 lets the launcher
    // execute the script.
    ASSERT_FALSE(write_file_atomic(program, script, AtomicWriteOptions{0755, {}, true}).has_value());

    auto installed = platform::install_login_item(program, "Ostrel");
    ASSERT_TRUE(installed.ok()) << installed.error();
    auto entry = platform::resolve_login_item_path();
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->filename(), "com.ostrel.vantle.autostart.desktop");
    // The middle line is the argument count: 0 shows that no part of the path was split off as an
    // argument and that nothing was added.
    EXPECT_EQ(launch_and_read(*entry, marker), program.string() + "\n0\n#") << name;
  }
  auto entry = platform::resolve_login_item_path();
  ASSERT_TRUE(platform::remove_login_item().ok());
  EXPECT_FALSE(std::filesystem::exists(*entry));
  // Removing an entry that is already gone must also succeed.
  EXPECT_TRUE(platform::remove_login_item().ok());
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace otl
