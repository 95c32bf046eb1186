#pragma once
// Tasks run in parallel and awaited together within a bound; those still running after it can
// be aborted. Each set runs its tasks on a strand of its own so that aborting is safe from any
// thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace otl::session {

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<void> task);
  // True when every task finished within the bound.
  asio::awaitable<bool> wait(std::chrono::milliseconds bound);
  // Cancels the tasks still running.
  void abort();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs the task detached and waits at most `bound` for it; true when it finished in time.
asio::awaitable<bool> run_bounded(asio::awaitable<void> task, std::chrono::milliseconds bound);

}  // namespace otl::session
