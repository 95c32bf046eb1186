#pragma once
// The desktop window shell: builds the window "main" from the application configuration,
// serves the embedded front end, carries page calls to the program's hooks and channel
// messages back to the page. The only part of the program that knows the window toolkit.
#include <string>

#include "otl/core/invoke.hpp"

namespace otl::shell {

struct ShellOptions {
  // Lets the system webview's WebDriver drive the window (off unless asked for).
  bool automation = false;
};

// Parses the program's own command line (--automation).
ShellOptions parse_shell_options(int argc, char** argv);

// Builds the configuration on a thread with an 8 MiB stack, then runs the event loop on the
// calling thread until the program ends; answers the exit code once shut-down has run.
int run_app(AppHooks hooks, ShellOptions options);

}  // namespace otl::shell
