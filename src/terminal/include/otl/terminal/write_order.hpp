#pragma once
// The order of a terminal's writes. The page fires keystrokes without awaiting each, and the
// runtime runs their tasks on several threads in whatever order. So each `terminal_write`
// appends its bytes to its terminal's input queue when the dispatcher admits the call (on the
// calling thread, in the page's order), and one writer at a time drains that queue front to
// back: the first write task that finds nobody draining becomes the writer and writes every
// queued write, its own among them, settling each in turn. Order holds by construction.
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"

namespace otl::terminal {

class InputQueue;
struct QueuedInput;

// One admitted write's place in its terminal's queue. Dropped before its bytes are taken up
// (the call never reached its command, or its task was cancelled while waiting), the write is
// skipped.
class AdmittedWrite {
 public:
  AdmittedWrite(std::shared_ptr<InputQueue> queue, std::shared_ptr<QueuedInput> item);
  ~AdmittedWrite();
  AdmittedWrite(const AdmittedWrite&) = delete;
  AdmittedWrite& operator=(const AdmittedWrite&) = delete;

  // Writes the queue through `write` until this write is settled, or waits while another task
  // drains; answers this write's result. `open_writer` runs once per drain, before the first
  // write, so a drain looks its terminal up once. A wait cancelled before the write began
  // answers an error, and the write is skipped.
  using Writer = std::function<asio::awaitable<Result<void>>(std::string data)>;
  asio::awaitable<Result<void>> settle(std::function<asio::awaitable<Writer>()> open_writer);

 private:
  std::shared_ptr<InputQueue> queue_;
  std::shared_ptr<QueuedInput> item_;
};

// Appends the data to the terminal's queue (one per terminal id, forgotten once empty and
// idle; terminal ids are never reused within a run).
std::shared_ptr<AdmittedWrite> admit_terminal_write(const std::string& terminal_id, std::string data);

}  // namespace otl::terminal
