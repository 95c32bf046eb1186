#include "otl/core/runtime.hpp"

#include <asio/strand.hpp>

#include <algorithm>
#include <cstdio>

namespace otl {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  worker_threads = std::max(1u, worker_threads);
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  shut_down(std::chrono::milliseconds(0));
  // The object goes away: a blocking call still running is waited for.
  if (joiner_.joinable()) joiner_.join();
}

bool Runtime::shut_down(std::chrono::milliseconds bound) {
  std::lock_guard end_lock(end_mutex_);
  if (ended_) return *ended_;
  ending_.store(true, std::memory_order_release);
  // Without the guard the workers leave io_.run() as soon as no task, timer, socket or
  // blocking call is outstanding; a blocking call keeps its task's executor busy until it
  // returns, so an idle io_context also means an idle blocking pool.
  work_.reset();
  struct Joined {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto joined = std::make_shared<Joined>();
  joiner_ = std::thread([this, joined] {
    for (auto& t : workers_) t.join();
    blocking_.join();
    std::lock_guard lock(joined->m);
    joined->done = true;
    joined->cv.notify_all();
  });
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(joined->m);
    return joined->cv.wait_until(lock, deadline, [&] { return joined->done; });
  };
  bool clean = wait_until(std::chrono::steady_clock::now() + bound);
  if (!clean) {
    // Work that would not end in time is given up: suspended tasks are never resumed, queued
    // blocking jobs never start. A worker is only ever briefly inside a handler, so it leaves
    // at once; a blocking call in progress cannot be interrupted and gets a short grace.
    io_.stop();
    blocking_.stop();
    clean = wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  }
  if (clean) joiner_.join();
  ended_ = clean;
  return clean;
}

void Runtime::spawn(asio::awaitable<void> task) {
  if (ending()) return;
  // Each task runs on a strand of its own. A task may wait on two operations at once
  // (`a || b`); their completions then never run on two workers together, which the
  // cancellation slot between them needs (a slot is not safe to emit and clear at once).
  asio::co_spawn(asio::make_strand(io_), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "otl: task ended with an exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "otl: task ended with an exception\n");
    }
  });
}

namespace {
std::atomic<Runtime*> started{nullptr};
}

Runtime& runtime() {
  static Runtime* instance = [] {
    unsigned hw = std::thread::hardware_concurrency();
    unsigned workers = std::clamp(hw, 2u, 4u);
    auto* r = new Runtime(workers, 16);
    started.store(r, std::memory_order_release);
    return r;
  }();
  return *instance;
}

Runtime* runtime_if_started() { return started.load(std::memory_order_acquire); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lock(m_);
  return waiters_.size();
}

void AsyncMutex::enqueue(std::function<void()> wake) {
  std::unique_lock lock(m_);
  if (!locked_) {
    locked_ = true;
    lock.unlock();
    wake();
    return;
  }
  waiters_.push_back(std::move(wake));
}

void AsyncMutex::unlock() {
  std::unique_lock lock(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the oldest waiter, so a newcomer cannot overtake it.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

void AsyncSemaphore::enqueue(std::function<void(bool)> wake) {
  std::unique_lock lock(m_);
  if (closed_) {
    lock.unlock();
    wake(false);
    return;
  }
  // A newcomer takes a free permit only when nobody is waiting before it.
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    lock.unlock();
    wake(true);
    return;
  }
  waiters_.push_back(std::move(wake));
}

void AsyncSemaphore::give_back() {
  std::unique_lock lock(m_);
  if (closed_ || waiters_.empty()) {
    ++free_;
    return;
  }
  // The permit passes straight to the oldest waiter.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next(true);
}

void AsyncSemaphore::close() {
  std::deque<std::function<void(bool)>> woken;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    woken.swap(waiters_);
  }
  for (auto& wake : woken) wake(false);
}

bool AsyncSemaphore::closed() {
  std::lock_guard lock(m_);
  return closed_;
}

std::size_t AsyncSemaphore::available() {
  std::lock_guard lock(m_);
  return free_;
}

std::size_t AsyncSemaphore::waiting() {
  std::lock_guard lock(m_);
  return waiters_.size();
}

}  // namespace otl
