// The ordered write queues: writes are written in the order admitted, whichever task runs
// first; one writer at a time; a write admitted but never run is skipped; a writer's lookup
// happens once per drain; a write whose task is cancelled before it begins is dropped.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/wake.hpp"
#include "otl/core/write_order.hpp"

namespace otl {
namespace {

using AdmittedWrite = otl::AdmittedWrite<void>;

std::shared_ptr<AdmittedWrite> admit_terminal_write(const std::string& key, std::string data) {
  return admit_ordered_write<void>(key, std::move(data), "cancelled");
}

// A terminal that records what it is written; each write yields once, so other tasks run
// while a writer is inside a write.
struct Recorder {
  std::vector<std::string> written;
  int opened = 0;
  int inside = 0;
  int most_inside = 0;
  bool hold = false;  // writes wait until the test lets them go
  std::vector<std::function<void()>> held;
  std::function<asio::awaitable<AdmittedWrite::Writer>()> opener() {
    return [this]() -> asio::awaitable<AdmittedWrite::Writer> {
      ++opened;
      AdmittedWrite::Writer writer = [this](std::string data) -> asio::awaitable<Result<void>> {
        most_inside = std::max(most_inside, ++inside);
        if (hold) {
          auto waiting = detail::await_wake([this](std::function<void()> wake) { held.push_back(std::move(wake)); });
          co_await std::move(waiting);
        } else {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        written.push_back(data);
        --inside;
        if (data == "bad") co_return err("refused");
        co_return ok();
      };
      co_return writer;
    };
  }
};

asio::awaitable<void> run_write(std::shared_ptr<AdmittedWrite> write, Recorder* terminal, std::string name,
                                std::vector<std::string>* settled) {
  // (Named before it is awaited: g++ 12 destroys a temporary argument of a coroutine inside
  // co_await twice.)
  try {
    auto settling = write->settle(terminal->opener());
    auto result = co_await std::move(settling);
    settled->push_back(result ? name : name + " failed");
  } catch (const std::exception&) {
    settled->push_back(name + " cancelled");
  }
}

// Runs every handler that is ready, and the ones they make ready, without waiting for time.
void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

TEST(InputQueue, WritesGoInAdmittedOrderByOneWriterAndNeverRunOnesAreSkipped) {
  asio::io_context io;
  Recorder a, b;
  std::vector<std::string> settled;
  std::vector<std::shared_ptr<AdmittedWrite>> writes;
  for (const char* d : {"a1", "a2", "bad", "a4", "a5"}) writes.push_back(admit_terminal_write("term-q-a", d));
  auto b1 = admit_terminal_write("term-q-b", "b1");  // another terminal's queue is its own
  writes[3].reset();  // a4: its call never reached its command
  // The tasks start in the reverse order of admission.
  for (int i = 4; i >= 0; --i) {
    if (writes[i]) asio::co_spawn(io, run_write(writes[i], &a, "w" + std::to_string(i), &settled), asio::detached);
  }
  asio::co_spawn(io, run_write(std::move(b1), &b, "b1", &settled), asio::detached);
  writes.clear();
  drain(io);
  EXPECT_EQ(a.written, (std::vector<std::string>{"a1", "a2", "bad", "a5"}));
  EXPECT_EQ(b.written, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(a.most_inside, 1);
  EXPECT_EQ(a.opened, 1) << "one lookup for the whole drain";
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, (std::vector<std::string>{"b1", "w0", "w1", "w2 failed", "w4"}));
}

TEST(InputQueue, AWriteCancelledWhileWaitingIsDroppedAndALaterDrainStartsAfresh) {
  asio::io_context io;
  Recorder t;
  std::vector<std::string> settled;
  auto first = admit_terminal_write("term-q-c", "c1");
  auto second = admit_terminal_write("term-q-c", "c2");
  asio::cancellation_signal stop;
  // The second's task parks behind the first's writer, then is cancelled.
  asio::co_spawn(io, run_write(std::move(first), &t, "c1", &settled), asio::detached);
  asio::co_spawn(io, run_write(std::move(second), &t, "c2", &settled),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  t.hold = true;
  drain(io);
  ASSERT_EQ(t.written.size(), 0u);
  ASSERT_EQ(t.held.size(), 1u) << "c1's writer is inside its write";
  stop.emit(asio::cancellation_type::all);
  drain(io);
  t.hold = false;
  for (auto& w : std::exchange(t.held, {})) w();
  drain(io);
  // The cancelled write had not begun: it is dropped from the queue, never written.
  EXPECT_EQ(t.written, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(settled, (std::vector<std::string>{"c2 cancelled", "c1"}));
  auto third = admit_terminal_write("term-q-c", "c3");
  asio::co_spawn(io, run_write(std::move(third), &t, "c3", &settled), asio::detached);
  drain(io);
  EXPECT_EQ(t.written, (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(t.opened, 2);
}

}  // namespace
}  // namespace otl
