// The lines of write tickets: served in the order taken, a ticket dropped before its turn is
// skipped, and a cancelled wait does not jump the line.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "otl/terminal/write_order.hpp"

namespace otl::terminal {
namespace {


// Waits for the ticket's turn, notes the name, then lets the ticket go.
asio::awaitable<void> write_when_served(std::shared_ptr<WriteTicket> ticket, std::string name,
                                        std::vector<std::string>* served) {
  const bool in_turn = co_await ticket->turn();
  served->push_back(in_turn ? name : name + " cancelled");
}

// Runs every handler that is ready, and the ones they make ready, without waiting for time:
// a parked wait keeps its work guard, so run() would block and a timed run can end early.
void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

TEST(WriteOrder, TicketsAreServedInTheOrderTakenAndDroppedOnesAreSkipped) {
  asio::io_context io;
  std::vector<std::string> served;
  auto first = take_write_ticket("term-order-1");
  auto second = take_write_ticket("term-order-1");
  auto third = take_write_ticket("term-order-1");
  auto fourth = take_write_ticket("term-order-1");
  auto other = take_write_ticket("term-order-2");  // another terminal's line is its own
  // Started in the reverse order of the tickets.
  asio::co_spawn(io, write_when_served(std::exchange(fourth, nullptr), "fourth", &served), asio::detached);
  asio::co_spawn(io, write_when_served(std::exchange(third, nullptr), "third", &served), asio::detached);
  asio::co_spawn(io, write_when_served(std::exchange(other, nullptr), "other", &served), asio::detached);
  drain(io);
  EXPECT_EQ(served, (std::vector<std::string>{"other"}));
  second.reset();  // a write that never ran, out of turn
  drain(io);
  EXPECT_EQ(served, (std::vector<std::string>{"other"}));
  first.reset();
  drain(io);
  EXPECT_EQ(served, (std::vector<std::string>{"other", "third", "fourth"}));
}

TEST(WriteOrder, ACancelledWaitDoesNotTakeTheTurn) {
  asio::io_context io;
  std::vector<std::string> served;
  auto first = take_write_ticket("term-order-3");
  auto second = take_write_ticket("term-order-3");
  auto third = take_write_ticket("term-order-3");
  asio::cancellation_signal stop;
  asio::co_spawn(io, write_when_served(std::exchange(second, nullptr), "second", &served),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::co_spawn(io, write_when_served(std::exchange(third, nullptr), "third", &served), asio::detached);
  drain(io);
  stop.emit(asio::cancellation_type::all);
  drain(io);
  EXPECT_EQ(served, (std::vector<std::string>{"second cancelled"}));
  first.reset();
  drain(io);
  EXPECT_EQ(served, (std::vector<std::string>{"second cancelled", "third"}));
}

}  // namespace
}  // namespace otl::terminal
