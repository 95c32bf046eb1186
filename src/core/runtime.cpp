#include "otl/core/runtime.hpp"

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
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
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

Runtime& runtime() {
  static Runtime* instance = [] {
    unsigned hw = std::thread::hardware_concurrency();
    unsigned workers = std::clamp(hw, 2u, 4u);
    return new Runtime(workers, 16);
  }();
  return *instance;
}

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

}  // namespace otl
