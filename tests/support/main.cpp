// The main of every test binary: a program like the others, begun and ended the same way, so
// no task of the process runtime is still running when the libraries' exit handlers run.
#include <gtest/gtest.h>

#include "otl/core/program.hpp"

int main(int argc, char** argv) {
  otl::begin_program();
  ::testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  return otl::end_program(code);
}
