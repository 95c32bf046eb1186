// otld: serves the agent bridge of one data directory without the desktop program.
#include "otl/core/program.hpp"
#include "otl/daemon/daemon.hpp"

int main(int argc, char** argv) {
  otl::begin_program();
  return otl::end_program(otl::daemon::run_otld_main(argc, argv));
}
