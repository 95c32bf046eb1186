// Drops the only pointer to a block; LeakSanitizer must report it at exit.
#include <cstdlib>

void* volatile kept;

int main() {
  kept = std::malloc(64);
  kept = nullptr;
  return 0;
}
