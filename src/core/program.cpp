#include "otl/core/program.hpp"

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

void begin_program() { std::signal(SIGPIPE, SIG_IGN); }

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
