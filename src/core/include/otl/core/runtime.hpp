#pragma once
// The async runtime: one io_context run by a small pool of worker threads for tasks, timers
// and sockets, and a separate pool for work that blocks (local files, blocking libraries).
// Tasks are C++20 coroutines (asio::awaitable).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace otl {

class Runtime {
 public:
  Runtime(unsigned worker_threads, unsigned blocking_threads);
  ~Runtime();  // ends the runtime (as shut_down with no time for running work)
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a detached task; nobody waits for it. An exception that escapes the task is
  // written to standard error and otherwise dropped. Once the runtime is ending the task is
  // dropped without running. The task runs on a strand of its own, so its handlers never
  // run on two workers at once.
  void spawn(asio::awaitable<void> task);

  // Ends the runtime in order: no new task is taken, the work already running gets until
  // `bound` has passed to finish (it may still hand work to the blocking pool meanwhile),
  // then both pools are stopped and their threads joined. True when every thread was joined;
  // false when a blocking call was still running at the end (its thread is left behind, so
  // the process must not run its exit handlers). Later calls answer the first call's result.
  bool shut_down(std::chrono::milliseconds bound);
  bool ending() const { return ending_.load(std::memory_order_acquire); }

  // Runs f on the blocking pool and resumes the awaiting task on its own executor with f's
  // result (or f's exception). Not a coroutine itself: it moves f into its own local and builds
  // the pool hand-off before any coroutine sees it. Give it the work as a named local, named for
  // what it does:
  //
  //   auto read_profile = [slot, id] { return load_profile(*slot, id); };
  //   auto profile = co_await runtime().run_blocking(std::move(read_profile));
  //
  // Compiler note (the forms are tabled in docs/architecture.md): g++ 12 destroys a lambda temporary written inside a
  // co_await expression twice (and miscompiles its captures of coroutine locals) whenever the
  // lambda is not trivially destructible, so a capturing lambda is never written straight into
  // the co_await; a capture-less one or a function is fine.
  template <class F>
  asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& f);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  std::atomic<bool> ending_{false};
  std::mutex end_mutex_;
  std::optional<bool> ended_;
  std::thread joiner_;
};

// The process-wide runtime, created on first use. It is ended by end_program (program.hpp),
// never destroyed: a blocking call that outlived the bound cannot be interrupted.
Runtime& runtime();
// The process-wide runtime if anything has used it yet.
Runtime* runtime_if_started();

namespace runtime_detail {

// Hands f to the pool; the awaiting task resumes on its own executor once f has run.
template <class F, class Value>
auto post_blocking(asio::thread_pool& pool, F f, std::shared_ptr<std::optional<Value>> outcome,
                   std::shared_ptr<std::exception_ptr> failure) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, f = std::move(f), outcome, failure](auto handler) mutable {
        auto home = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [f = std::move(f), outcome, failure, handler = std::move(handler), home]() mutable {
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              f();
              outcome->emplace(true);
            } else {
              outcome->emplace(f());
            }
          } catch (...) {
            *failure = std::current_exception();
          }
          asio::post(home.get_executor(), std::move(handler));
        });
      },
      asio::use_awaitable);
}

// The coroutine half: its parameters are the pool hand-off and two shared pointers, none of
// them a caller's temporary.
template <class R, class Value, class Op>
asio::awaitable<R> await_blocking(Op op, std::shared_ptr<std::optional<Value>> outcome,
                                  std::shared_ptr<std::exception_ptr> failure) {
  co_await std::move(op);
  if (*failure) std::rethrow_exception(*failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(**outcome);
}

}  // namespace runtime_detail

template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> Runtime::run_blocking(F&& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  Fn job(std::forward<F>(f));
  auto outcome = std::make_shared<std::optional<Value>>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto op = runtime_detail::post_blocking<Fn, Value>(blocking_, std::move(job), outcome, failure);
  return runtime_detail::await_blocking<R, Value>(std::move(op), std::move(outcome), std::move(failure));
}

// A lock that may be held across waits. Takers are served strictly in the order in which they
// asked; waiting never blocks a thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* o = std::exchange(owner_, nullptr)) o->unlock();
    }
    bool owns() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto work = asio::make_work_guard(ex);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> wake = [shared, work]() mutable {
            auto h = std::move(*shared);
            auto target = work.get_executor();
            work.reset();
            asio::post(target, std::move(h));
          };
          enqueue(std::move(wake));
        },
        token);
  }

  asio::awaitable<Guard> lock() {
    co_await async_acquire(asio::use_awaitable);
    co_return Guard(this);
  }
  // Takes the lock only when it is free and nobody is waiting.
  std::optional<Guard> try_lock();
  // How many takers are queued behind the holder.
  std::size_t waiting();

 private:
  void enqueue(std::function<void()> wake);
  void unlock();

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A counting semaphore whose waiters are served in the order in which they asked. Closing it
// wakes every waiter with nothing and refuses every later taker; permits still out are simply
// given back. Waiting never blocks a thread.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto* o = std::exchange(owner_, nullptr)) o->give_back();
    }

   private:
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // The handler gets true with a permit taken, false when the semaphore is closed.
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void(bool)> wake = [shared, work](bool granted) mutable {
            auto h = std::move(*shared);
            auto target = work.get_executor();
            work.reset();
            asio::post(target, [h = std::move(h), granted]() mutable { std::move(h)(granted); });
          };
          enqueue(std::move(wake));
        },
        token);
  }

  // A permit, or nothing once the semaphore is closed.
  asio::awaitable<std::optional<Permit>> acquire() {
    const bool granted = co_await async_acquire(asio::use_awaitable);
    if (!granted) co_return std::nullopt;
    co_return std::optional<Permit>(Permit(this));
  }
  void close();
  bool closed();
  std::size_t available();
  std::size_t waiting();

 private:
  void enqueue(std::function<void(bool)> wake);
  void give_back();

  std::mutex m_;
  std::size_t free_;
  bool closed_ = false;
  std::deque<std::function<void(bool)>> waiters_;
};

// A value guarded by an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* value) : g_(std::move(g)), value_(value) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    AsyncMutex::Guard g_;
    T* value_;
  };

  asio::awaitable<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  // The same, but a free lock is taken at once, without the trip through the executor's queue
  // that `lock` makes even then: for short holds on a hot path (a lookup per upload chunk).
  asio::awaitable<Guard> lock_now_or_wait() {
    auto now = try_lock();
    if (now) co_return std::move(*now);
    auto waited = co_await lock();
    co_return std::move(waited);
  }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace otl
