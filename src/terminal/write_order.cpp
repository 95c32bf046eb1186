// The per-terminal input queues.
#include "otl/terminal/write_order.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "wake.hpp"

namespace otl::terminal {

struct QueuedInput {
  std::string data;
  bool abandoned = false;             // admitted, but its task never ran
  std::optional<Result<void>> result;  // set by the writer
  std::function<void()> wake;          // the waiting task, when it parked
};

class InputQueue {
 public:
  explicit InputQueue(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  std::mutex m;
  std::deque<std::shared_ptr<QueuedInput>> items;
  bool draining = false;

 private:
  std::string id_;
};

namespace {

struct Queues {
  std::mutex m;
  std::map<std::string, std::shared_ptr<InputQueue>> by_id;
};

Queues& queues() {
  static Queues* q = new Queues;  // outlives every task that may still drain at exit
  return *q;
}

// Forgets an empty idle queue (both locks held: the map's first).
void forget_if_idle(Queues& q, const std::shared_ptr<InputQueue>& queue) {
  if (queue->draining || !queue->items.empty()) return;
  auto it = q.by_id.find(queue->id());
  if (it != q.by_id.end() && it->second == queue) q.by_id.erase(it);
}

}  // namespace

std::shared_ptr<AdmittedWrite> admit_terminal_write(const std::string& terminal_id, std::string data) {
  auto& q = queues();
  auto item = std::make_shared<QueuedInput>();
  item->data = std::move(data);
  std::lock_guard map_lock(q.m);
  auto& queue = q.by_id[terminal_id];
  if (!queue) queue = std::make_shared<InputQueue>(terminal_id);
  std::lock_guard lock(queue->m);
  queue->items.push_back(item);
  return std::make_shared<AdmittedWrite>(queue, std::move(item));
}

AdmittedWrite::AdmittedWrite(std::shared_ptr<InputQueue> queue, std::shared_ptr<QueuedInput> item)
    : queue_(std::move(queue)), item_(std::move(item)) {}

AdmittedWrite::~AdmittedWrite() {
  auto& q = queues();
  std::lock_guard map_lock(q.m);
  std::lock_guard lock(queue_->m);
  if (!item_->result) item_->abandoned = true;
  forget_if_idle(q, queue_);
}

namespace {

// Hands the queue on when a writer leaves it with writes still queued (its task was
// cancelled): the owner of the front write drains next, or the queue goes idle.
struct DrainEnd {
  std::shared_ptr<InputQueue> queue;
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

}  // namespace

// The locked steps of a drain, kept out of the coroutine body: g++ 12 mishandles some locals
// that live across a suspension inside nested scopes.
enum class Claim { settled, drain, wait };

Claim claim(InputQueue& queue, const QueuedInput& item) {
  std::lock_guard lock(queue.m);
  if (item.result) return Claim::settled;
  if (queue.draining) return Claim::wait;
  queue.draining = true;
  return Claim::drain;
}

void park(InputQueue& queue, QueuedInput& item, std::function<void()> wake) {
  std::unique_lock lock(queue.m);
  if (item.result || !queue.draining) {
    lock.unlock();
    wake();
    return;
  }
  item.wake = std::move(wake);
}

void unpark(InputQueue& queue, QueuedInput& item) {
  std::lock_guard lock(queue.m);
  item.wake = nullptr;
}

// The next write to make, past the abandoned ones; empty when the queue is drained.
std::shared_ptr<QueuedInput> next_to_write(InputQueue& queue) {
  std::lock_guard lock(queue.m);
  while (!queue.items.empty() && queue.items.front()->abandoned) queue.items.pop_front();
  return queue.items.empty() ? nullptr : queue.items.front();
}

void written(InputQueue& queue, QueuedInput& item, Result<void> result) {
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
Result<void> result_of(InputQueue& queue, QueuedInput& item, bool cancelled) {
  std::lock_guard lock(queue.m);
  if (item.result) return *item.result;
  if (cancelled) item.abandoned = true;
  if (cancelled) return err("terminal: Could not write to the terminal: the write was cancelled");
  return ok();
}

asio::awaitable<Result<void>> AdmittedWrite::settle(std::function<asio::awaitable<Writer>()> open_writer) {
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

  DrainEnd end{queue};
  auto opening = open_writer();
  auto write = co_await std::move(opening);
  for (auto next = next_to_write(*queue); next; next = next_to_write(*queue)) {
    auto writing = write(next->data);
    auto result = co_await std::move(writing);
    written(*queue, *next, std::move(result));
  }
  co_return result_of(*queue, *item, false);
}

}  // namespace otl::terminal
