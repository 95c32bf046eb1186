/*
 * Runs a group of coroutines on one strand and counts those still running; the last to finish puts
 * a message in a channel, which wait races against a timer. Each coroutine shares ownership of the
 * state, so destroying the set does not cancel what is still running.
 */
#include "otl/session/task_set.hpp"

#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace otl::session {

using namespace asio::experimental::awaitable_operators;

struct TaskSet::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), done(ex, 1) {}
  asio::strand<asio::any_io_executor> strand;
  // The one buffered slot keeps a finish that falls between wait's look at the counter and its
  // receive.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
  std::atomic<std::size_t> running{0};
  std::size_t spawned = 0;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;  // touched on the strand only
};

TaskSet::TaskSet(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}
TaskSet::~TaskSet() = default;

void TaskSet::spawn(asio::awaitable<void> task) {
  auto state = state_;
  // Counted before the start, so a wait right after spawn sees the task.
  state->running.fetch_add(1);
  ++state->spawned;
  auto signal = std::make_unique<asio::cancellation_signal>();
  auto slot = signal->slot();
  asio::post(state->strand, [state, s = std::move(signal)]() mutable { state->signals.push_back(std::move(s)); });
  auto body = [](std::shared_ptr<State> state, asio::awaitable<void> task) -> asio::awaitable<void> {
    try {
      co_await std::move(task);
    } catch (...) {
      // A failed task counts as finished; its failure is not the set's concern.
    }
    // fetch_sub gives the old value: of two running tasks the first to end reads 2, the second
    // reads 1 and sends.
    if (state->running.fetch_sub(1) == 1) state->done.try_send(asio::error_code{}, 0);
  };
  asio::co_spawn(state->strand, body(state, std::move(task)), asio::bind_cancellation_slot(slot, asio::detached));
}

asio::awaitable<bool> TaskSet::wait(std::chrono::milliseconds bound) {
  auto state = state_;
  // With no task running nobody would send, and the wait would last the whole bound.
  if (state->spawned == 0 || state->running.load() == 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto first = co_await (state->done.async_receive(asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

void TaskSet::abort() {
  auto state = state_;
  asio::post(state->strand, [state] {
    // Coroutines started with co_spawn react to terminal cancellation by default.
    for (auto& s : state->signals) s->emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<bool> run_bounded(asio::awaitable<void> task, std::chrono::milliseconds bound) {
  TaskSet set(co_await asio::this_coro::executor);
  set.spawn(std::move(task));
  // After a time-out the task runs on uncancelled.
  co_return co_await set.wait(bound);
}

}  // namespace otl::session
