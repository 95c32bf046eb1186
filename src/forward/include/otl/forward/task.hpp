#pragma once
// A detached task that can be cancelled and awaited: the accept loops and the per-connection
// relays of the forwards. Each task runs on a strand of its own on the async runtime, so its
// socket and channel work is never touched by two threads at once, and cancelling is safe from
// any thread.
#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

namespace otl::forward {

class Task {
 public:
  struct State;
  // Starts the body at once. A failure that escapes the body ends the task like a return.
  // The body is created by the caller (a coroutine call) and runs on the task's strand.
  static std::shared_ptr<Task> spawn(asio::awaitable<void> body);
  ~Task();

  // The body has returned, failed or been cancelled.
  bool finished() const;
  // Asks the body to stop: the operation it waits on completes as cancelled (terminal
  // cancellation), and every later wait of the body fails. Harmless once finished.
  void cancel();
  // Completes when the task has finished; may be awaited by several tasks and cancelled.
  asio::awaitable<void> join();

 private:
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace otl::forward
