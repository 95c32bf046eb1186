#pragma once
// Writes that must take effect in the order the page made them. The page fires calls without
// awaiting each (keystrokes, upload chunks), and the runtime runs their tasks on several
// threads in whatever order. So each call appends its data to its target's queue when the
// dispatcher admits it (on the calling thread, in the page's order), and one writer at a time
// drains that queue front to back: the first task that finds nobody draining becomes the
// writer and makes the queued writes up to and including its own, settling each in turn, then
// hands the queue to the owner of the next. Order holds by construction. `T` is what a write answers (void for none).
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/core/wake.hpp"

namespace otl {

namespace write_order_detail {

template <class T, class Data>
struct QueuedWrite {
  Data data;
  std::string cancelled_text;       // the answer of a write cancelled before it began
  bool abandoned = false;           // admitted, but its task never ran
  std::optional<Result<T>> result;  // set by the writer
  std::function<void()> wake;       // the waiting task, when it parked
};

template <class T, class Data>
struct WriteQueue {
  explicit WriteQueue(std::string key) : key(std::move(key)) {}
  const std::string key;
  std::mutex m;
  std::deque<std::shared_ptr<QueuedWrite<T, Data>>> items;
  bool draining = false;
};

template <class T, class Data>
struct Queues {
  std::mutex m;
  std::map<std::string, std::shared_ptr<WriteQueue<T, Data>>> by_key;
  static Queues& get() {
    static Queues* q = new Queues;  // outlives every task that may still drain at exit
    return *q;
  }
  // Forgets an empty idle queue (both locks held: the map's first).
  void forget_if_idle(const std::shared_ptr<WriteQueue<T, Data>>& queue) {
    if (queue->draining || !queue->items.empty()) return;
    auto it = by_key.find(queue->key);
    if (it != by_key.end() && it->second == queue) by_key.erase(it);
  }
};

// Hands the queue on when a writer leaves it with writes still queued (its task was
// cancelled): the owner of the front write drains next, or the queue goes idle.
template <class T, class Data>
struct DrainEnd {
  std::shared_ptr<WriteQueue<T, Data>> queue;
  ~DrainEnd() {
    std::function<void()> wake;
    {
      std::lock_guard lock(queue->m);
      queue->draining = false;
      for (auto& item : queue->items) {
        if (item->wake) {
          wake = std::move(item->wake);
          break;
        }
      }
    }
    if (wake) wake();
  }
};

// The locked steps of a drain, kept out of the coroutine body: g++ 12 mishandles some locals
// that live across a suspension inside nested scopes.
enum class Claim { settled, drain, wait };

template <class T, class Data>
Claim claim(WriteQueue<T, Data>& queue, const QueuedWrite<T, Data>& item) {
  std::lock_guard lock(queue.m);
  if (item.result) return Claim::settled;
  if (queue.draining) return Claim::wait;
  queue.draining = true;
  return Claim::drain;
}

template <class T, class Data>
void park(WriteQueue<T, Data>& queue, QueuedWrite<T, Data>& item, std::function<void()> wake) {
  std::unique_lock lock(queue.m);
  if (item.result || !queue.draining) {
    lock.unlock();
    wake();
    return;
  }
  item.wake = std::move(wake);
}

template <class T, class Data>
void unpark(WriteQueue<T, Data>& queue, QueuedWrite<T, Data>& item) {
  std::lock_guard lock(queue.m);
  item.wake = nullptr;
}

// The next write to make, past the abandoned ones; empty when the queue is drained.
template <class T, class Data>
std::shared_ptr<QueuedWrite<T, Data>> next_to_write(WriteQueue<T, Data>& queue) {
  std::lock_guard lock(queue.m);
  while (!queue.items.empty() && queue.items.front()->abandoned) queue.items.pop_front();
  return queue.items.empty() ? nullptr : queue.items.front();
}

template <class T, class Data>
void written(WriteQueue<T, Data>& queue, QueuedWrite<T, Data>& item, Result<T> result) {
  std::function<void()> wake;
  {
    std::lock_guard lock(queue.m);
    queue.items.pop_front();
    item.result = std::move(result);
    item.data = {};
    wake = std::move(item.wake);
  }
  if (wake) wake();
}

// A cancelled wait drops its write unless the writer has already made it.
template <class T, class Data>
Result<T> result_of(WriteQueue<T, Data>& queue, QueuedWrite<T, Data>& item, bool cancelled) {
  std::lock_guard lock(queue.m);
  if (item.result) return *item.result;
  if (cancelled) item.abandoned = true;
  return err(item.cancelled_text);
}

}  // namespace write_order_detail

// One admitted write's place in its target's queue. Dropped before its data is taken up (the
// call never reached its command, or its task was cancelled while waiting), the write is
// skipped. `Data` is what a write carries (bytes or text, unless the target needs more).
template <class T, class Data = std::string>
class AdmittedWrite {
  using Item = write_order_detail::QueuedWrite<T, Data>;
  using Queue = write_order_detail::WriteQueue<T, Data>;

 public:
  AdmittedWrite(std::shared_ptr<Queue> queue, std::shared_ptr<Item> item)
      : queue_(std::move(queue)), item_(std::move(item)) {}
  ~AdmittedWrite() {
    auto& q = write_order_detail::Queues<T, Data>::get();
    std::lock_guard map_lock(q.m);
    std::lock_guard lock(queue_->m);
    if (!item_->result) item_->abandoned = true;
    q.forget_if_idle(queue_);
  }
  AdmittedWrite(const AdmittedWrite&) = delete;
  AdmittedWrite& operator=(const AdmittedWrite&) = delete;

  // Writes the queue through `write` until this write is settled, or waits while another task
  // drains; answers this write's result. `open_writer` runs once per drain, before the first
  // write, so a drain looks its target up once. A wait cancelled before the write began
  // answers the admission's cancelled text, and the write is skipped.
  using Writer = std::function<asio::awaitable<Result<T>>(Data data)>;
  asio::awaitable<Result<T>> settle(std::function<asio::awaitable<Writer>()> open_writer) {
    using namespace write_order_detail;
    auto queue = queue_;
    auto item = item_;
    Claim state = claim(*queue, *item);
    while (state == Claim::wait) {
      auto waiting = detail::await_wake([queue, item](std::function<void()> wake) { park(*queue, *item, std::move(wake)); });
      co_await std::move(waiting);
      unpark(*queue, *item);
      const bool stop = co_await detail::stop_requested();
      if (stop) co_return result_of(*queue, *item, true);
      state = claim(*queue, *item);
    }
    if (state == Claim::settled) co_return result_of(*queue, *item, false);

    DrainEnd<T, Data> end{queue};
    auto opening = open_writer();
    auto write = co_await std::move(opening);
    for (auto next = next_to_write(*queue); next; next = next_to_write(*queue)) {
      // The data is dropped once written: handed over, not copied (an upload chunk is 1 MiB).
      auto writing = write(std::move(next->data));
      auto result = co_await std::move(writing);
      written(*queue, *next, std::move(result));
      // Its own write made, the writer answers at once and hands the queue on (DrainEnd):
      // a caller waiting on this answer before it sends more is not held by later writes.
      if (next == item) break;
    }
    co_return result_of(*queue, *item, false);
  }

 private:
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Item> item_;
};

// Appends the data to the queue of `key` (one per key and answer type, forgotten once empty
// and idle; a key names one target for the whole run).
template <class T, class Data = std::string>
std::shared_ptr<AdmittedWrite<T, Data>> admit_ordered_write(const std::string& key, Data data,
                                                            std::string cancelled_text) {
  using namespace write_order_detail;
  auto& q = Queues<T, Data>::get();
  auto item = std::make_shared<QueuedWrite<T, Data>>();
  item->data = std::move(data);
  item->cancelled_text = std::move(cancelled_text);
  std::lock_guard map_lock(q.m);
  auto& queue = q.by_key[key];
  if (!queue) queue = std::make_shared<WriteQueue<T, Data>>(key);
  std::lock_guard lock(queue->m);
  queue->items.push_back(item);
  return std::make_shared<AdmittedWrite<T, Data>>(queue, std::move(item));
}

}  // namespace otl
