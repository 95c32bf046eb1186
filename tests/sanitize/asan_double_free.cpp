// Frees one block twice; AddressSanitizer must stop the program with "attempting double-free".
#include <cstdio>
#include <cstdlib>

int main() {
  // Through a volatile pointer so the optimiser cannot see the pair and drop it.
  void* volatile block = std::malloc(32);
  std::free(block);
  std::free(block);
  std::puts("double free went unnoticed");
  return 0;
}
