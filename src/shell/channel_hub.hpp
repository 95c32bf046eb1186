#pragma once
// Carries ordered channel messages and shell events from any thread to the page. Messages of
// all channels queue here and go to the page in batches, one page call per batch and at most
// kMaxInFlight (two) batches in flight, so a busy page gets fewer, larger calls instead of a
// flood of small ones.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "delivery_kind.hpp"
#include "otl/core/invoke.hpp"

namespace otl::shell {

class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  // post runs a task on the window's main loop; eval hands the page of that generation one
  // batch (main thread only) and calls done when the page has run it, or at once when that
  // page is gone. The batch is a JSON array text of [callbackId, index, kind, payload] items;
  // a bytes item's payload is its byte count, and its raw bytes follow those of earlier bytes
  // items in `bytes`.
  using Post = std::function<void(std::function<void()>)>;
  using Eval = std::function<void(std::uint64_t generation, std::string batch, std::string bytes,
                                  std::function<void()> done)>;
  ChannelHub(Post post, Eval eval);

  // Main thread: the page committed a new load; every callback of the old page is gone.
  void page_committed();
  // An acknowledging callback's raw bytes stay in its window until the page acknowledges
  // them (after its consumer has taken them in), not merely when the batch has run.
  void callback_registered(std::uint32_t id, bool acknowledging = false);
  void callback_released(std::uint32_t id);
  std::uint64_t generation() const;
  bool callback_live(std::uint64_t generation, std::uint32_t id) const;

  // Any thread. False when the page of that generation is gone, the callback was released,
  // or a JSON message is not a JSON text.
  bool send(std::uint64_t generation, std::uint32_t id, ChannelMessage message);
  // Any thread. Calls `ready` once the callback's raw bytes queued here or in a batch that the
  // page has not run yet fall below kWindowBytes, at once when they are below it already or
  // when the page or the callback is gone.
  void when_room(std::uint64_t generation, std::uint32_t id, std::function<void()> ready);
  // Main thread: the page has consumed this many raw bytes of an acknowledging callback.
  void acknowledge(std::uint32_t id, std::size_t bytes);
  // Calls a page callback once with a JSON value (shell events).
  bool call(std::uint64_t generation, std::uint32_t id, std::string json_text);

  // A sink bound to the page as it is now: sends fail once that page is gone.
  std::shared_ptr<ChannelSink> sink_for_current_page();

  // For a page reached by script calls only: appends raw bytes as ASCII text the page reads
  // back without parsing: bytes 3 to 127 stand
  // for themselves; any other byte is two characters, 1 or 2 and then one of 0x20 to 0x7F
  // (0x20 + b for b below 3; 0x40 + b % 64 after 1 for 128 to 191, after 2 for 192 to 255).
  // Terminal text is mostly plain and passes as it is; the page's string stays one byte a
  // character and holds no NUL.
  static void append_page_bytes(std::string& out, std::string_view bytes);

  // Largest payload put into one page call. Measured in the window: 2 MiB calls cost the page
  // less time per byte than 4 MiB ones and keep the pipe as full as 1 MiB ones.
  static constexpr std::size_t kBatchBytes = 2u << 20;
  // Two batches in flight: the next one is encoded while the page runs the last.
  static constexpr int kMaxInFlight = 2;
  // The byte window of one callback: a few full batches, so the next ones are built while the
  // page runs the last.
  static constexpr std::size_t kWindowBytes = 8u << 20;

 private:
  struct Item {
    std::uint32_t id;
    std::uint64_t index;
    DeliveryKind kind;
    std::string data;
  };
  bool enqueue(std::uint64_t generation, Item item);
  // Takes back bytes the page has run; answers the waiters to wake (lock held).
  std::vector<std::function<void()>> release_bytes(std::uint32_t id, std::size_t bytes);
  void flush();  // main thread

  Post post_;
  Eval eval_;
  mutable std::mutex m_;
  std::uint64_t generation_ = 1;
  std::unordered_set<std::uint32_t> live_;
  std::unordered_set<std::uint32_t> acknowledging_;
  std::deque<Item> queue_;
  std::unordered_map<std::uint32_t, std::size_t> window_;  // raw bytes not yet run by the page
  std::unordered_map<std::uint32_t, std::vector<std::function<void()>>> room_waiters_;
  bool scheduled_ = false;
  int in_flight_ = 0;
};

}  // namespace otl::shell
