// The accept loop and the connections of a bridge host.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "bridge_loop.hpp"
#include "otl/agent_files/bridge_surface.hpp"
#include "otl/agent_files/line_reader.hpp"
#include "otl/core/descriptors.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

void warn_line(const std::string& text) {
  const std::string out = "otl agent: " + text + "\n";
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    warn_line(std::string("connection task failed: ") + ex.what());
  } catch (...) {
    warn_line("connection task failed");
  }
}

// Ordinary slots and the one reserved slot, taken without waiting.
struct Slots {
  explicit Slots(std::size_t max) : max(max == 0 ? 1 : max) {}
  std::size_t max;
  std::atomic<std::size_t> ordinary{0};
  std::atomic<bool> reserved{false};
};

// Holds one taken slot and gives it back on destruction. Copying is forbidden because two copies
// would return the same slot twice.
class Permit {
 public:
  Permit(std::shared_ptr<Slots> slots, bool reserved) : slots_(std::move(slots)), reserved_(reserved) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (reserved_) slots_->reserved.store(false);
    else slots_->ordinary.fetch_sub(1);
  }

 private:
  std::shared_ptr<Slots> slots_;
  bool reserved_;
};

// Tries the ordinary slots first and the reserved one only when they are full. With a max of 2,
// the third simultaneous caller gets the reserved slot and a fourth gets null. A failed exchange
// reloads n, so the loop tests the fresh count against max before trying again.
std::unique_ptr<Permit> take_permit(const std::shared_ptr<Slots>& slots, bool& reserved) {
  auto n = slots->ordinary.load();
  while (n < slots->max)
    if (slots->ordinary.compare_exchange_weak(n, n + 1)) {
      reserved = false;
      return std::make_unique<Permit>(slots, false);
    }
  bool expected = false;
  if (slots->reserved.compare_exchange_strong(expected, true)) {
    reserved = true;
    return std::make_unique<Permit>(slots, true);
  }
  return nullptr;
}

// The outgoing line queue. Senders never wait; a client that stops reading is cut off once
// the unwritten bytes pass the cap instead of growing the process without bound.
class OutQueue final : public EventQueue {
 public:
  OutQueue(Strand strand, std::size_t cap) : strand_(std::move(strand)), wake_(strand_), cap_(cap) {
    // The timer serves as a signal, not a clock: it is set never to expire, so a wait on it ends
    // only when wake_locked has it cancelled.
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  void push_line(std::string line) override {
    std::lock_guard lock(m_);
    if (closed_) return;
    // The extra 1 is the newline the writer adds. With a cap of 100 and 90 bytes queued, a line of
    // 9 just fits and a line of 10 overflows.
    if (bytes_ + line.size() + 1 > cap_) {
      overflowed_ = true;
      closed_ = true;
      lines_.clear();
      bytes_ = 0;
      warn_line("a client stopped reading; dropping its connection after " + std::to_string(bytes_) +
                " unsent bytes");
      wake_locked();
      return;
    }
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
    wake_locked();
  }

  // No more lines are taken; the writer drains what is queued.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    wake_locked();
  }

  struct Batch {
    std::deque<std::string> lines;
    bool closed = false;
    bool overflowed = false;
  };
  // Writer side, on the strand.
  Batch take() {
    // Taking the lines and setting waiting_ happen under one lock, so a line pushed right after an
    // empty take sees the flag and wakes the writer. The bytes taken stay counted until written is
    // called, so lines in the middle of being sent still press against the cap.
    std::lock_guard lock(m_);
    Batch b;
    b.lines.swap(lines_);
    b.closed = closed_;
    b.overflowed = overflowed_;
    if (b.lines.empty() && !closed_) waiting_ = true;
    return b;
  }
  void written(std::size_t n) {
    std::lock_guard lock(m_);
    // Clamped because an overflow may have set the count to 0 while a taken line was still being
    // sent; a plain subtraction would then wrap around.
    bytes_ -= std::min(bytes_, n);
  }
  void fail() {
    std::lock_guard lock(m_);
    closed_ = true;
    lines_.clear();
    bytes_ = 0;
  }
  std::size_t unsent_bytes() override {
    std::lock_guard lock(m_);
    return bytes_;
  }
  bool overflowed() {
    std::lock_guard lock(m_);
    return overflowed_;
  }
  asio::steady_timer& wake_timer() { return wake_; }

 private:
  void wake_locked() {
    if (!waiting_) return;
    waiting_ = false;
    // The writer set `waiting_` on the strand and suspends before the strand runs this.
    asio::post(strand_, [this, keep = keep_alive_.lock()] { wake_.cancel(); });
  }

 public:
  // Points back at this queue, set right after construction; the posted wake-up locks it so the
  // queue and its timer outlive the post.
  std::weak_ptr<OutQueue> keep_alive_;

 private:
  Strand strand_;
  asio::steady_timer wake_;
  std::size_t cap_;
  std::mutex m_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
  bool waiting_ = false;
};

enum class ReadOutcome { line, too_long, end, failed, timed_out, stopped };

// State shared by the two coroutines of one client, the reader in serve_bridge_connection and the
// writer in run_bridge_writer. Both run on this strand, so the plain fields need no lock; the
// queue has its own, so lines can be pushed from other threads.
class Connection final : public BridgeReader, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, Strand strand, std::shared_ptr<const BridgeContext> ctx,
             std::shared_ptr<BridgeDispatcher> dispatcher, std::unique_ptr<Permit> permit, bool reserved)
      : strand(std::move(strand)),
        socket(std::move(socket)),
        deadline(this->strand),
        ctx(std::move(ctx)),
        dispatcher(std::move(dispatcher)),
        permit(std::move(permit)),
        reserved(reserved),
        assembler(this->ctx->limits.max_line_bytes) {
    queue = std::make_shared<OutQueue>(this->strand, this->ctx->limits.max_queued_bytes);
    queue->keep_alive_ = queue;
  }

  // On the strand, at the host's stop: no more lines are read, and a read that waits ends.
  // Only the receiving side closes, so answers already queued still reach the client.
  void stop_reading() {
    stopping = true;
    std::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_receive, ignored);
  }

  asio::awaitable<ReadOutcome> read_line(std::string* line, std::string* error, bool with_deadline) {
    if (stopping) co_return ReadOutcome::stopped;
    // The number marks this read's timer. A timer that has already expired can have its handler
    // queued when cancel is called, and the handler then runs without an error; the changed number
    // makes it do nothing instead of cancelling a later read.
    const auto generation = ++deadline_generation;
    timed_out = false;
    if (with_deadline) {
      deadline.expires_after(ctx->limits.auth_timeout);
      deadline.async_wait([self = shared_from_this(), generation](std::error_code ec) {
        if (ec || generation != self->deadline_generation) return;
        self->timed_out = true;
        std::error_code ignored;
        self->socket.cancel(ignored);
      });
    }
    ReadOutcome outcome = co_await read_line_inner(line, error);
    if (with_deadline) {
      ++deadline_generation;
      deadline.cancel();
    }
    co_return outcome;
  }

  // Reads on and discards whole lines, so this returns when the client is gone, the read fails or
  // the host stops. The serving loop does not see the lines sent meanwhile.
  asio::awaitable<void> watch_client_disconnect() override {
    std::string line;
    std::string error;
    for (;;) {
      const auto outcome = co_await read_line(&line, &error, false);
      if (outcome != ReadOutcome::line) co_return;
    }
  }

  asio::awaitable<ClientEvent> next_client_line() override {
    std::string line;
    std::string error;
    const auto outcome = co_await read_line(&line, &error, false);
    co_return outcome == ReadOutcome::line ? ClientEvent::line : ClientEvent::gone;
  }

  // Declaration order matters: strand comes before deadline and ctx before the assembler, because
  // the constructor builds the later ones from the earlier.
  Strand strand;
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  std::shared_ptr<const BridgeContext> ctx;
  std::shared_ptr<BridgeDispatcher> dispatcher;
  std::unique_ptr<Permit> permit;  // returned when the last task of the connection lets go
  bool reserved;
  std::shared_ptr<OutQueue> queue;
  bool authenticated = false;
  std::uint32_t strikes = 0;
  bool stopping = false;  // on the strand
  std::uint64_t stop_watch = 0;

 private:
  asio::awaitable<ReadOutcome> read_line_inner(std::string* line, std::string* error) {
    for (;;) {
      // Bytes left from the previous socket read are used up first. When a client sends two
      // requests in one packet, the second is served from buf_ without another read.
      if (pos_ < len_) {
        const auto step = assembler.feed(std::string_view(buf_.data() + pos_, len_ - pos_));
        pos_ += step.consumed;
        if (step.outcome == LineAssembler::Outcome::too_long) co_return ReadOutcome::too_long;
        if (step.outcome == LineAssembler::Outcome::line) {
          *line = assembler.take_line();
          if (auto bad = utf8_error(*line); !bad.empty()) {
            *error = "request line is not UTF-8: " + bad;
            co_return ReadOutcome::failed;
          }
          co_return ReadOutcome::line;
        }
        continue;
      }
      std::error_code ec;
      const auto n = co_await socket.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
      // Stop and timeout are tested before ec, because both end the read through the socket and
      // would otherwise look like end of file or an error.
      if (stopping) co_return ReadOutcome::stopped;
      if (timed_out) co_return ReadOutcome::timed_out;
      if (ec == asio::error::eof) co_return ReadOutcome::end;
      if (ec) {
        *error = ec.message();
        co_return ReadOutcome::failed;
      }
      pos_ = 0;
      len_ = n;
    }
  }

  LineAssembler assembler;
  std::array<char, 8192> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t deadline_generation = 0;
  bool timed_out = false;
};

void queue_error(OutQueue& queue, std::string id, std::string code, std::string message) {
  write_bridge_event(queue, Envelope{std::move(id), event::Error{std::move(code), std::move(message)}});
}

asio::awaitable<void> run_bridge_writer(std::shared_ptr<Connection> c) {
  auto& queue = *c->queue;
  bool failed = false;
  for (;;) {
    auto batch = queue.take();
    if (batch.overflowed) break;
    if (batch.lines.empty()) {
      if (batch.closed) break;
      std::error_code ignored;
      co_await queue.wake_timer().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    for (auto& line : batch.lines) {
      line.push_back('\n');
      std::error_code ec;
      // Asio sends with MSG_NOSIGNAL: a departed client is an error here, never a signal.
      co_await asio::async_write(c->socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        failed = true;
        break;
      }
      // The size now includes the newline, which matches the size plus 1 counted by push_line.
      queue.written(line.size());
      if (queue.overflowed()) break;
    }
    if (failed || queue.overflowed()) break;
  }
  std::error_code ignored;
  if (failed) queue.fail();
  // An overflowed client loses both directions, which also ends a pending read of the serving
  // coroutine. After a normal close only sending ends, so the client reads the last lines and then
  // end of file.
  if (queue.overflowed()) {
    c->socket.shutdown(asio::socket_base::shutdown_both, ignored);
  } else {
    c->socket.shutdown(asio::socket_base::shutdown_send, ignored);
  }
}

class UnavailableDispatcher final : public BridgeDispatcher {
 public:
  asio::awaitable<bool> dispatch(DispatchInput* input) override {
    write_bridge_event(*input->queue, Envelope{input->request.id,
                                               event::Error{"internal", "The agent bridge dispatcher is not available yet"}});
    co_return true;
  }
};

asio::awaitable<void> serve_bridge_connection(std::shared_ptr<Connection> c) {
  write_bridge_event(*c->queue, Envelope{"", event::Hello{}});
  const auto& limits = c->ctx->limits;
  std::string line;
  std::string error;
  for (;;) {
    const auto outcome = co_await c->read_line(&line, &error, !c->authenticated);
    if (outcome == ReadOutcome::stopped) break;
    if (outcome == ReadOutcome::timed_out) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.auth_timeout).count();
      queue_error(*c->queue, "", "ETIMEDOUT",
                  "Agent authentication did not complete within " + std::to_string(seconds) + " seconds");
      break;
    }
    if (outcome == ReadOutcome::failed) {
      warn_line("request read failed: " + error);
      break;
    }
    if (outcome == ReadOutcome::too_long) {
      queue_error(*c->queue, "", "bad_request",
                  "Request line exceeds the " + std::to_string(limits.max_line_bytes) + " byte limit");
      break;
    }
    if (outcome == ReadOutcome::end) break;

    if (trim_unicode(line).empty()) {
      if (c->authenticated) continue;
      // Before authentication, blank lines and malformed requests share one counter, and the third
      // strike ends the connection. Afterwards blank lines are free, but malformed ones still
      // count until a good request resets the counter.
      if (++c->strikes >= 3) break;
      continue;
    }
    auto request = parse_bridge_request(line);
    if (!request) {
      ++c->strikes;
      queue_error(*c->queue, "", "bad_request", "Request is not valid JSON: " + request.error());
      if (c->strikes > 2) break;
      continue;
    }
    // Checked for each request, not just the first. An empty token in the context refuses everyone
    // rather than matching an empty one from the client.
    if (c->ctx->token.empty() || !constant_time_equal(request->token, c->ctx->token)) {
      queue_error(*c->queue, request->id, "unauthorized", "Missing or invalid agent token");
      break;
    }
    c->authenticated = true;
    c->strikes = 0;
    // The reserved slot exists so that a running task can be cancelled while the ordinary slots
    // are taken: its connection ends after one dispatched request, and only a method marked
    // past_reserve is let through.
    if (const BridgeMethodRow* row = find_bridge_method(request->method); c->reserved && !(row && row->past_reserve)) {
      queue_error(*c->queue, request->id, "not_ready",
                  "The agent is at its connection limit; only task.cancel is accepted until a running task ends");
      break;
    }
    DispatchInput input;
    input.request = std::move(*request);
    input.context = c->ctx;
    input.queue = c->queue;
    // A plain pointer, valid while dispatch is awaited because c holds the connection for that
    // time.
    input.reader = c.get();
    const bool keep = co_await c->dispatcher->dispatch(&input);
    if (!keep || c->reserved || c->stopping) break;
  }
  // Whatever the client still waits for ends with this: an error of id "" ends every wait.
  if (c->stopping) queue_error(*c->queue, "", "not_ready", std::string(kServiceStoppedMessage));
  c->ctx->stop->forget(c->stop_watch);
  // Closing the queue last lets the writer send the error above and whatever else is queued before
  // it shuts the socket down.
  c->queue->close();
}

asio::awaitable<void> run_bridge_accept_loop(std::shared_ptr<detail::AcceptLoopState> loop) {
  auto slots = std::make_shared<Slots>(loop->context->limits.max_connections);
  for (;;) {
    // Each connection gets its own strand on the same executor, so clients run beside one another
    // while the work of one client stays in sequence.
    auto strand = asio::make_strand(loop->strand.get_inner_executor());
    std::error_code ec;
    auto socket = co_await loop->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (loop->stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      warn_line("accept failed: " + ec.message());
      // A lasting error, such as running out of descriptors, would otherwise make this loop spin.
      asio::steady_timer pause(loop->strand, std::chrono::milliseconds(200));
      std::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    set_close_on_exec(socket.native_handle());
    bool reserved = false;
    auto permit = take_permit(slots, reserved);
    if (!permit) {
      warn_line("refusing a connection: " + std::to_string(slots->max) +
                " peers are already connected and the reserved cancel slot is busy");
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), strand, loop->context, loop->dispatcher,
                                                   std::move(permit), reserved);
    // The watcher holds a weak pointer, so the registration does not keep a finished connection
    // alive, and it posts because the stop can come from another thread. The key is stored before
    // the coroutines start, since the serving one hands it to forget.
    connection->stop_watch = loop->context->stop->watch([weak = std::weak_ptr<Connection>(connection)] {
      auto c = weak.lock();
      if (c) asio::post(c->strand, [c] { c->stop_reading(); });
    });
    asio::co_spawn(strand, run_bridge_writer(connection), report_exception);
    asio::co_spawn(strand, serve_bridge_connection(connection), report_exception);
  }
}

}  // namespace

std::shared_ptr<BridgeDispatcher> unavailable_dispatcher() { return std::make_shared<UnavailableDispatcher>(); }

namespace detail {

void spawn_bridge_accept_loop(std::shared_ptr<AcceptLoopState> loop) {
  asio::co_spawn(loop->strand, run_bridge_accept_loop(loop), report_exception);
}

void stop_accept_loop(std::shared_ptr<AcceptLoopState> loop) {
  // Posted so that the flag and the acceptor change on the strand the accept loop runs on. Closing
  // ends the pending accept, and the captured pointer keeps the state alive until then.
  asio::post(loop->strand, [loop] {
    loop->stopped = true;
    std::error_code ignored;
    loop->acceptor.close(ignored);
  });
}

}  // namespace detail

}  // namespace otl::agent
