#pragma once
// Parking a task until something on another thread wakes it: the building block of the
// terminal output queue, the delivery latch and the byte-window wait.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace otl::terminal::detail {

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

// Set once; every waiter resumes.
class Latch {
 public:
  void set() {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(m_);
      set_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w();
  }
  asio::awaitable<void> wait() {
    auto park = [this](std::function<void()> wake) {
      std::unique_lock lock(m_);
      if (set_) {
        lock.unlock();
        wake();
        return;
      }
      waiters_.push_back(std::move(wake));
    };
    co_await await_wake(std::move(park));
  }

 private:
  std::mutex m_;
  bool set_ = false;
  std::vector<std::function<void()>> waiters_;
};

// The terminal output queue: a bounded FIFO of byte chunks between one writing task (the
// pump) and one reading task (the delivery). Either end can be dropped.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Push { queued, reader_gone, stopped };
  // Waits while the queue is full. (The locked steps are plain functions: g++ 12 mishandles
  // locals that live across a suspension inside nested scopes of a coroutine.)
  asio::awaitable<Push> push(std::string chunk) {
    for (;;) {
      const Push pushed = try_push(chunk);
      if (pushed != Push::stopped) co_return pushed;
      auto waiting = await_wake([this](std::function<void()> w) { park_writer(std::move(w)); });
      co_await std::move(waiting);
      const bool stop = co_await stop_requested();
      if (stop) co_return Push::stopped;
    }
  }
  void close_writer() {
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      writer_closed_ = true;
      wake = std::exchange(reader_wake_, nullptr);
    }
    if (wake) wake();
  }

  // The next chunk, waiting while the queue is empty; nothing once it is empty and the writer
  // has gone.
  asio::awaitable<std::optional<std::string>> pop() {
    for (;;) {
      auto chunk = try_pop();
      if (chunk || writer_done()) co_return chunk;
      auto waiting = await_wake([this](std::function<void()> w) { park_reader(std::move(w)); });
      co_await std::move(waiting);
    }
  }
  std::optional<std::string> try_pop() {
    std::optional<std::string> out;
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      wake = std::exchange(writer_wake_, nullptr);
    }
    if (wake) wake();
    return out;
  }
  void close_reader() {
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      reader_closed_ = true;
      items_.clear();
      wake = std::exchange(writer_wake_, nullptr);
    }
    if (wake) wake();
  }

 private:
  // Queues the chunk (taking it) and answers queued, or reader_gone; stopped means full.
  Push try_push(std::string& chunk) {
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      if (reader_closed_) return Push::reader_gone;
      if (items_.size() >= capacity_) return Push::stopped;
      items_.push_back(std::move(chunk));
      wake = std::exchange(reader_wake_, nullptr);
    }
    if (wake) wake();
    return Push::queued;
  }
  void park_writer(std::function<void()> w) {
    std::unique_lock lock(m_);
    if (reader_closed_ || items_.size() < capacity_) {
      lock.unlock();
      w();
      return;
    }
    writer_wake_ = std::move(w);
  }
  bool writer_done() {
    std::lock_guard lock(m_);
    return items_.empty() && writer_closed_;
  }
  void park_reader(std::function<void()> w) {
    std::unique_lock lock(m_);
    if (!items_.empty() || writer_closed_) {
      lock.unlock();
      w();
      return;
    }
    reader_wake_ = std::move(w);
  }

  std::mutex m_;
  std::size_t capacity_;
  std::deque<std::string> items_;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
  std::function<void()> reader_wake_;
  std::function<void()> writer_wake_;
};

}  // namespace otl::terminal::detail
