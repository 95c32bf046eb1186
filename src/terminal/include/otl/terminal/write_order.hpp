#pragma once
// The order of a terminal's writes. The page fires keystrokes without awaiting each, and the
// runtime runs their tasks on several threads, so the write lock alone would serve them in
// whatever order the tasks reach it. Each `terminal_write` therefore takes a ticket of its
// terminal id when the dispatcher admits the call (on the calling thread, in the page's
// order), and writes its bytes only once every earlier ticket of that id has been let go.
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace otl::terminal {

class WriteTurns;

// One write's place in its terminal's line. Dropping it (used or not, however the write
// ended) passes the turn on.
class WriteTicket {
 public:
  WriteTicket(std::shared_ptr<WriteTurns> turns, std::string terminal_id, std::uint64_t number);
  ~WriteTicket();
  WriteTicket(const WriteTicket&) = delete;
  WriteTicket& operator=(const WriteTicket&) = delete;

  // Resumes once every earlier ticket of the terminal has been dropped. False when the wait
  // was cancelled before that.
  asio::awaitable<bool> turn();

 private:
  std::shared_ptr<WriteTurns> turns_;
  std::string terminal_id_;
  std::uint64_t number_;
};

// The next ticket of the terminal id, from the process-wide line of each id (terminal ids are
// never reused within a run). A line is forgotten once no ticket of it is left.
std::shared_ptr<WriteTicket> take_write_ticket(const std::string& terminal_id);

}  // namespace otl::terminal
