/*
 * Runs coroutines on a real multi-threaded runtime and checks the guarantees that tasks rely on:
 * blocking jobs leave the workers and return, and a task's handlers do not overlap. It also checks
 * that the lock, the semaphore and the locked value keep holders apart. The test thread spawns
 * tasks, then blocks on a future which a task fulfils through a promise, so results cross threads
 * only that way or through atomics and a mutex. The spawned lambdas capture nothing and take what
 * they need as parameters, because a coroutine frame keeps its parameters but not the temporary
 * closure it was called on.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "otl/core/runtime.hpp"

namespace otl {
namespace {

// The job records its own thread id, and the task compares it with the id it saw before
// suspending. Whether the task came back is asked of the executor instead, since it may resume on
// a different worker from the one it started on.
TEST(Runtime, BlockingWorkRunsOffTheWorkersAndComesBack) {
  Runtime rt(2, 2);
  std::promise<std::tuple<bool, bool, int>> done;
  rt.spawn([](Runtime& rt, std::promise<std::tuple<bool, bool, int>>& done) -> asio::awaitable<void> {
    auto worker = std::this_thread::get_id();
    std::thread::id inside;
    // Capturing by reference works here because the task stays suspended, with its locals alive,
    // until the job has finished.
    auto work = [&] {
      inside = std::this_thread::get_id();
      return 41 + 1;
    };
    int value = co_await rt.run_blocking(std::move(work));
    bool back_on_worker = rt.io().get_executor().running_in_this_thread();
    done.set_value({inside != worker, back_on_worker, value});
  }(rt, done));
  auto [off_worker, back, value] = done.get_future().get();
  EXPECT_TRUE(off_worker);
  EXPECT_TRUE(back);
  EXPECT_EQ(value, 42);
}

// A spawned task's handlers never overlap, even with several workers: a task waiting on two
// operations at once (`a || b`) has both completions land on its executor together.
TEST(Runtime, ATasksHandlersNeverRunOnTwoWorkersAtOnce) {
  Runtime rt(4, 1);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::promise<void> done;
  rt.spawn([](std::atomic<int>& inside, std::atomic<int>& overlaps, std::promise<void>& done) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kHandlers = 64;
    // Shared ownership is needed because the coroutine returns right after posting, while its
    // handlers may still be queued and counting down.
    auto left = std::make_shared<std::atomic<int>>(kHandlers);
    for (int i = 0; i < kHandlers; ++i) {
      asio::post(ex, [&inside, &overlaps, &done, left] {
        // fetch_add returns the previous value, so anything but 0 means another handler is between
        // its increment and its decrement.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // Staying inside for a millisecond widens the window in which a second worker could show
        // an overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
        // The counter runs from 64 down, and the handler that reads 1 is the last. Each handler
        // records its overlap before this step, so the total is final once the promise is set.
        if (left->fetch_sub(1) == 1) done.set_value();
      });
    }
  }(inside, overlaps, done));
  done.get_future().get();
  EXPECT_EQ(overlaps.load(), 0);
}

// An exception thrown on the blocking side has to surface at the co_await, where the task's own
// catch block sees it with its message intact.
TEST(Runtime, BlockingWorkExceptionReachesTheTask) {
  Runtime rt(1, 1);
  std::promise<std::string> done;
  rt.spawn([](Runtime& rt, std::promise<std::string>& done) -> asio::awaitable<void> {
    try {
      // The explicit return type makes this a job that yields int; with only a throw in the body
      // it would be deduced as void.
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
      done.set_value("no exception");
    } catch (const std::exception& e) {
      done.set_value(e.what());
    }
  }(rt, done));
  EXPECT_EQ(done.get_future().get(), "disk gone");
}

// Work handed over as a named local that captures the task's own locals by value: the captures
// arrive intact and every copy of them is destroyed exactly once.
TEST(Runtime, BlockingWorkTakesANamedJobCapturingTaskLocals) {
  // Counts its live instances in a shared counter. The move constructor copies the pointer instead
  // of taking it, because the moved-from object is destroyed too and needs the counter for its own
  // decrement.
  struct Counted {
    std::shared_ptr<std::atomic<int>> live;
    explicit Counted(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
    Counted(const Counted& o) : live(o.live) { ++*live; }
    Counted(Counted&& o) noexcept : live(o.live) { ++*live; }
    ~Counted() { --*live; }
  };
  // Held by pointer so that the test can destroy the runtime before it reads the counter.
  auto rt = std::make_unique<Runtime>(2, 2);
  auto live = std::make_shared<std::atomic<int>>(0);
  std::promise<std::string> done;
  rt->spawn([](Runtime& rt, std::shared_ptr<std::atomic<int>> live, std::promise<std::string>& done) -> asio::awaitable<void> {
    std::string name = "profile-" + std::to_string(7);
    Counted counted(live);
    // The bool turns into an int for to_string, so a live capture gives "profile-7/1".
    auto describe = [name, counted] { return name + "/" + std::to_string(counted.live->load() > 0); };
    auto text = co_await rt.run_blocking(std::move(describe));
    // Without mutable the captured name would be const, and the move would quietly become a copy.
    auto suffix = [name, counted]() mutable { return "+" + std::move(name); };
    text += co_await rt.run_blocking(std::move(suffix));
    // The promise is set while the frame still holds counted and both closures, so the counter may
    // be above zero when the test thread wakes.
    done.set_value(text);
  }(*rt, live, done));
  EXPECT_EQ(done.get_future().get(), "profile-7/1+profile-7");
  rt.reset();  // joins both pools: every copy the work made is gone by now
  EXPECT_EQ(live->load(), 0);
}

// Many tasks contend for one lock while holding it across a wait: no two are ever inside at
// once, and waiters are served in the order in which they asked.
TEST(AsyncMutex, ExclusiveAndFirstComeFirstServed) {
  Runtime rt(4, 1);
  AsyncMutex mutex;
  std::mutex log_m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 40;
  std::promise<void> all_done;
  std::atomic<int> finished{0};

  // The test thread takes the lock first, so that every task has to queue and none gets in before
  // the order is settled.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([](int i, AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<bool>& overlap, std::mutex& log_m,
                std::vector<int>& order, std::atomic<int>& finished,
                std::promise<void>& all_done) -> asio::awaitable<void> {
      {
        // The inner scope frees the lock before the task counts itself as finished. That is why
        // the try_lock at the end of the test can expect a free mutex.
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        {
          // This lock is closed before the next co_await, since a std::mutex must be unlocked by
          // the thread that locked it and the task may resume on another one.
          std::lock_guard l(log_m);
          order.push_back(i);
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        inside.fetch_sub(1);
      }
      // fetch_add gives the count before this task, so the fortieth sees 39 + 1 and is the one
      // that reports.
      if (finished.fetch_add(1) + 1 == kTasks) all_done.set_value();
    }(i, mutex, inside, overlap, log_m, order, finished, all_done));
    // Queue the tasks one by one so their order of asking is known.
    for (int spin = 0; mutex.waiting() < static_cast<std::size_t>(i + 1) && spin < 10000; ++spin) {
      // The polling is bounded: 10000 rounds of 100 microseconds give a task at least a second to
      // queue before the assertion below fails.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(mutex.waiting(), static_cast<std::size_t>(i + 1));
  }
  // Starts the chain: each holder that leaves lets the next waiter in, so the log should read 0 to
  // 39.
  first->release();
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(overlap);
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Three permits among many takers: while one permit circulates, the waiters are served one by
// one in the order in which they asked; never more than three are inside; closing wakes the
// ones still waiting with nothing while the holders keep theirs.
TEST(AsyncSemaphore, BoundsHoldersServesInOrderAndCloses) {
  Runtime rt(4, 1);
  AsyncSemaphore permits(3);
  std::mutex log_m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> refused{0};
  std::atomic<int> finished{0};
  constexpr int kTasks = 12;
  // With 12 tasks, 8 are served by the first permit, 2 more by the other two, and the remaining 2
  // are refused at the close.
  constexpr int kSequential = 8;  // served by the one circulating permit; the last keeps it

  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 3; ++i) {
    std::promise<AsyncSemaphore::Permit> got;
    rt.spawn([](AsyncSemaphore& s, std::promise<AsyncSemaphore::Permit>& got) -> asio::awaitable<void> {
      auto p = co_await s.acquire();
      // Moving the permit out through the promise keeps it held after this short task has ended.
      got.set_value(std::move(*p));
    }(permits, got));
    held.push_back(got.get_future().get());
  }
  EXPECT_EQ(permits.available(), 0u);
  std::promise<void> all_done;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([](int i, AsyncSemaphore& s, std::atomic<int>& inside, std::atomic<int>& most, std::atomic<int>& refused,
                std::mutex& log_m, std::vector<int>& order, std::atomic<int>& finished,
                std::promise<void>& all_done) -> asio::awaitable<void> {
      auto permit = co_await s.acquire();
      if (!permit) {
        refused.fetch_add(1);
      } else {
        const int now = inside.fetch_add(1) + 1;
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once the stored value is at least now.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        int position = 0;
        {
          std::lock_guard l(log_m);
          order.push_back(i);
          // The position is 1-based, so the eighth task logged gets 8 and is the first to keep its
          // permit.
          position = static_cast<int>(order.size());
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        // From the last sequential one on, holders keep their permits until the close.
        if (position >= kSequential) {
          // Holding on here stops the circulation. If the permit were returned, the log would grow
          // past 8 and the counts checked by the test would no longer be fixed.
          while (!s.closed()) {
            asio::steady_timer again(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await again.async_wait(asio::use_awaitable);
          }
        }
        // The count drops before the permit, which lives until the coroutine ends, so a successor
        // cannot be counted alongside a task that has left.
        inside.fetch_sub(1);
      }
      if (finished.fetch_add(1) + 1 == kTasks) all_done.set_value();
    }(i, permits, inside, most, refused, log_m, order, finished, all_done));
    for (int spin = 0; permits.waiting() < static_cast<std::size_t>(i + 1) && spin < 10000; ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(permits.waiting(), static_cast<std::size_t>(i + 1));
  }
  auto logged = [&] {
    std::lock_guard l(log_m);
    return order.size();
  };
  // Only one permit is released at first, which makes the service order visible, as two running
  // holders could log in either order.
  held[0].release();
  for (int spin = 0; logged() < kSequential && spin < 100000; ++spin) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_EQ(logged(), static_cast<std::size_t>(kSequential));
  // Two more tasks enter beside the one that kept its permit, which brings the holders to the
  // limit of three.
  held[1].release();
  held[2].release();
  for (int spin = 0; logged() < kSequential + 2 && spin < 100000; ++spin) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_EQ(logged(), static_cast<std::size_t>(kSequential + 2));
  EXPECT_EQ(permits.waiting(), static_cast<std::size_t>(kTasks - kSequential - 2));
  permits.close();
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(refused.load(), kTasks - kSequential - 2);
  // Only the first eight entries have a fixed order; the next two tasks run side by side.
  std::vector<int> first(order.begin(), order.begin() + kSequential);
  std::vector<int> expected(kSequential);
  for (int i = 0; i < kSequential; ++i) expected[i] = i;
  EXPECT_EQ(first, expected);
  // A request made after the close must also come back empty rather than wait.
  std::promise<bool> late;
  rt.spawn([](AsyncSemaphore& s, std::promise<bool>& late) -> asio::awaitable<void> {
    late.set_value((co_await s.acquire()).has_value());
  }(permits, late));
  EXPECT_FALSE(late.get_future().get());
}

// Each task reads the counter, yields, then writes back the value plus one. If two tasks were
// inside together, both would write the same number and the total would end below 200.
TEST(AsyncLocked, GuardsItsValue) {
  Runtime rt(4, 1);
  AsyncLocked<std::map<std::string, int>> registry;
  constexpr int kTasks = 200;
  std::promise<void> done;
  std::atomic<int> left{kTasks};
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([](AsyncLocked<std::map<std::string, int>>& registry, std::atomic<int>& left,
                std::promise<void>& done) -> asio::awaitable<void> {
      {
        auto g = co_await registry.lock();
        int before = (*g)["n"];
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // yield while holding it
        (*g)["n"] = before + 1;
      }
      if (left.fetch_sub(1) == 1) done.set_value();
    }(registry, left, done));
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The guards are gone before the last task reports, so this must succeed. One star opens the
  // optional, the other the guard.
  auto g = registry.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((**g)["n"], kTasks);
}

}  // namespace
}  // namespace otl
