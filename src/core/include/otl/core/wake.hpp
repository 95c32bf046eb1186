#pragma once
// Parking a task until something on another thread wakes it: the building block of the
// byte-window wait and of the ordered write queues.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace otl::detail {

// Calls `park(wake)` and suspends until `wake` is called (once; later calls do nothing),
// from any thread. A cancellation of the awaiting task wakes it too. A plain function, not a
// coroutine: g++ 12 destroys a lambda passed by value into a coroutine inside co_await twice.
template <class Park>
asio::awaitable<void> await_wake(Park park) {
  auto init = [park = std::move(park)](auto handler) mutable {
    using Handler = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    using Work = asio::executor_work_guard<decltype(ex)>;
    struct Once {
      std::mutex m;
      std::optional<Handler> handler;
      std::optional<Work> work;
    };
    auto once = std::make_shared<Once>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    once->handler.emplace(std::move(handler));
    once->work.emplace(ex);
    std::function<void()> wake = [once, slot]() mutable {
      std::optional<Handler> h;
      std::optional<Work> w;
      {
        std::lock_guard lock(once->m);
        if (once->handler) {
          h.emplace(std::move(*once->handler));
          once->handler.reset();
          w.emplace(std::move(*once->work));
          once->work.reset();
        }
      }
      if (!h) return;
      auto target = w->get_executor();
      asio::post(target, [h = std::move(*h), slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)();
      });
    };
    if (slot.is_connected()) slot.assign([wake](asio::cancellation_type) mutable { wake(); });
    park(std::move(wake));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
}

// True once the awaiting task has been asked to stop.
inline asio::awaitable<bool> stop_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace otl::detail
