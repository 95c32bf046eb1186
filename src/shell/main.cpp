// The desktop program: the window shell around the program's own hooks.
#include <malloc.h>

#include "otl/app/app.hpp"
#include "otl/core/program.hpp"
#include "otl/shell/shell.hpp"

int main(int argc, char** argv) {
  // A page call carries its arguments as one text, about 1.4 MB for a 1 MiB upload chunk, and
  // the shell and the dispatcher copy it a few times on the main thread. With the allocator's
  // defaults each copy of that size landed in freshly mapped pages (freed blocks go back to
  // the system at once), and faulting those in cost more than the copying: kept in the heap,
  // the window's uploads ran about half again as fast.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  otl::begin_program();
  int code = otl::shell::run_app(otl::app_hooks(), otl::shell::parse_shell_options(argc, argv));
  return otl::end_program(code);
}
