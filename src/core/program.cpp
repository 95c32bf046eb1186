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
  // Blocks of up to 32 MiB (the most the allocator keeps in its heap) are reused from the heap
  // instead of freshly mapped pages, and freed ones are not given back below 64 MiB: faulting
  // fresh pages in costs more than copying into them, and commands copy large texts a few
  // times (a read's answer is up to 28 MB of Base64, an upload chunk 1.4 MB). At 8 MiB every
  // answer of an 8 MiB read came from fresh pages: window-read, program's page faults per MB of
  // an 8 MiB read 2345 at 8 MiB, 871 to 1218 at 32, 1227 to 1542 with the allocator's own
  // adaptive threshold (load 23 to 28). With that adaptive threshold, whether an upload's chunk
  // buffers got fresh pages depended on what was freed before them: a process's upload-remote
  // ran all fast or all slow (27,000 against 219,000 minor faults for three uploads).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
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
