// Overflows a signed int; UndefinedBehaviorSanitizer must report it and, as the lane builds
// it, end the program.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
  volatile int top = INT_MAX;
  int sum = top + argc;
  std::printf("overflow went unnoticed: %d\n", sum);
  return 0;
}
