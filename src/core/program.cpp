#include "otl/core/program.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "otl/core/runtime.hpp"

namespace otl {
namespace {

using EndStep = std::function<void(std::chrono::steady_clock::time_point)>;

std::mutex steps_mutex;
std::vector<EndStep>& end_steps() {
  static auto* steps = new std::vector<EndStep>();
  return *steps;
}

}  // namespace

void begin_program() {
  std::signal(SIGPIPE, SIG_IGN);
  // Large blocks stay in the heap when freed. With the allocator's defaults every block of a
  // few hundred KiB and more (a page call's 1.4 MB of chunk text, a channel's 256 KiB queued
  // pieces, an SFTP run) came from freshly mapped pages and went back to the system when
  // freed, and faulting those pages in cost more than the copying into them: kept, the
  // window's uploads ran about half again as fast and a tunnel's downloads about a tenth.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void at_program_end(EndStep step) {
  std::lock_guard lock(steps_mutex);
  end_steps().push_back(std::move(step));
}

int end_program(int code, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<EndStep> steps;
  {
    std::lock_guard lock(steps_mutex);
    steps.swap(end_steps());
  }
  for (auto& step : steps) step(deadline);
  auto* rt = runtime_if_started();
  if (!rt) return code;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (rt->shut_down(std::max(left, std::chrono::milliseconds(0)))) return code;
  std::fprintf(stderr, "otl: work still running at exit was abandoned\n");
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace otl
