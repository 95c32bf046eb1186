/*
 * Reads the wall clock as whole milliseconds and hands out process-wide numbers from an atomic
 * counter.
 */
#include "otl/core/clock.hpp"

#include <atomic>
#include <ctime>

namespace otl {

std::uint64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Checked before the cast, since a negative value would wrap to a huge unsigned one.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t next_process_counter() {
  static std::atomic<std::uint64_t> counter{1};
  // Returns the value before the increment; relaxed order still gives each caller a different
  // number.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace otl
