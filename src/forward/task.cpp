/*
 * Runs a coroutine on its own strand and lets other threads cancel it or wait for its end. spawn,
 * cancel and join meet in a shared State, which the completion handler also holds, so the
 * coroutine runs on even if the Task is destroyed.
 */
#include "otl/forward/task.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/runtime.hpp"

namespace otl::forward {

struct Task::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), done(ex, 0) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> finished{false};
  // Never carries a message: closing it wakes every joiner, now and later.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
};

std::shared_ptr<Task> Task::spawn(asio::awaitable<void> body) {
  auto state = std::make_shared<State>(runtime().executor());
  auto slot = state->signal.slot();
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(slot, [state](std::exception_ptr) {
                   // Reached whether the body returned or threw, and its exception is dropped.
                   // finished is set before the close so that a woken joiner sees it true.
                   state->finished.store(true, std::memory_order_release);
                   state->done.close();
                 }));
  return std::shared_ptr<Task>(new Task(state));
}

Task::~Task() = default;

bool Task::finished() const { return state_->finished.load(std::memory_order_acquire); }

void Task::cancel() {
  auto state = state_;
  // Posted because the signal may only be touched on the strand; the body may still be running
  // when cancel returns.
  asio::post(state->strand, [state] {
    if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> Task::join() {
  auto state = state_;
  if (state->finished.load(std::memory_order_acquire)) co_return;
  // Completes with "channel closed" once the task has ended (or as cancelled).
  (void)co_await state->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace otl::forward
