// The desktop program: the window shell around the program's own hooks.
#include "otl/app/app.hpp"
#include "otl/core/program.hpp"
#include "otl/shell/shell.hpp"

int main(int argc, char** argv) {
  otl::begin_program();
  int code = otl::shell::run_app(otl::app_hooks(), otl::shell::parse_shell_options(argc, argv));
  return otl::end_program(code);
}
