// Two threads write one plain int at once; ThreadSanitizer must report the data race.
#include <cstdio>
#include <thread>

int counter = 0;

int main() {
  auto bump = [] {
    for (int i = 0; i < 100000; ++i) ++counter;
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  std::printf("race went unnoticed: %d\n", counter);
  return 0;
}
