#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "wake.hpp"

namespace otl::terminal::detail {
namespace {

using Push = ChunkQueue::Push;

TEST(TerminalQueue, FullQueueHoldsTheWriterUntilTheReaderTakes) {
  asio::io_context io;
  auto queue = std::make_shared<ChunkQueue>(2);
  std::vector<Push> pushes;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto chunk = std::to_string(i);
      pushes.push_back(co_await queue->push(std::move(chunk)));
    }
    queue->close_writer();
  }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  // Two fit; the third waits for room.
  ASSERT_EQ(pushes.size(), 2u);

  std::vector<std::string> got;
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto chunk = co_await queue->pop()) got.push_back(*chunk);
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(pushes, std::vector<Push>(5, Push::queued));
}

TEST(TerminalQueue, GoneReaderReleasesAWaitingWriterAndAStopEndsItsWait) {
  asio::io_context io;
  auto queue = std::make_shared<ChunkQueue>(1);
  std::optional<Push> second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await queue->push("a");
    auto pushed = co_await queue->push("b");
    second = pushed;
  }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second);
  queue->close_reader();
  io.restart();
  io.run();
  EXPECT_EQ(second, Push::reader_gone);

  auto full = std::make_shared<ChunkQueue>(1);
  asio::cancellation_signal stop;
  std::optional<Push> stopped;
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await full->push("a");
    try {
      auto pushed = co_await full->push("b");
      stopped = pushed;
    } catch (const std::system_error&) {
      stopped = Push::stopped;  // the task's stop surfaced as its cancellation
    }
  }, asio::bind_cancellation_slot(stop.slot(), asio::detached));
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped);
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run();
  EXPECT_EQ(stopped, Push::stopped);
  EXPECT_EQ(full->try_pop(), std::optional<std::string>("a"));
}

}  // namespace
}  // namespace otl::terminal::detail
