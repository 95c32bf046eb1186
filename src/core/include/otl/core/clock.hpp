#pragma once
#include <cstdint>

namespace otl {
// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t now_millis();
// Process-wide counter shared by ad-hoc session ids, tunnels and remote uploads/downloads; starts at 1.
std::uint64_t next_process_counter();
}  // namespace otl
