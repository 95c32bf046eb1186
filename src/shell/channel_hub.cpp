/*
 * Queues messages for the page from any thread and hands them over in batches on the main loop. An
 * item passes from send() or call() through enqueue(), which posts flush(); flush() gives one
 * batch to eval_, whose done callback starts the next flush when items are left. m_ guards the
 * queue, the byte windows and the flush state, and is released before post_, eval_ or a waiter
 * runs, since these may call back into the hub. The generation number ties senders and batches to
 * one page load.
 */
#include "channel_hub.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>


namespace otl::shell {
namespace {

// Holds the hub weakly, so a sink kept by a sender does not keep the hub alive.
class PageSink final : public ChannelSink {
 public:
  PageSink(std::weak_ptr<ChannelHub> hub, std::uint64_t generation) : hub_(std::move(hub)), generation_(generation) {}
  bool send(std::uint32_t callback_id, ChannelMessage message) override {
    auto hub = hub_.lock();
    return hub && hub->send(generation_, callback_id, std::move(message));
  }
  void when_room(std::uint32_t callback_id, std::function<void()> ready) override {
    // With the hub gone nothing could wake the waiter later, so it runs at once.
    if (auto hub = hub_.lock()) hub->when_room(generation_, callback_id, std::move(ready));
    else ready();
  }

 private:
  std::weak_ptr<ChannelHub> hub_;
  std::uint64_t generation_;
};

void wake_all(std::vector<std::function<void()>>& waiters);

}  // namespace

ChannelHub::ChannelHub(Post post, Eval eval) : post_(std::move(post)), eval_(std::move(eval)) {}

namespace {
void wake_all(std::vector<std::function<void()>>& waiters) {
  for (auto& w : waiters) w();
}
}  // namespace

// in_flight_ and scheduled_ are left alone: batches of the old page still report done and count
// themselves down, and a flush already posted clears its own flag.
void ChannelHub::page_committed() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(m_);
    ++generation_;
    live_.clear();
    acknowledging_.clear();
    queue_.clear();
    window_.clear();
    // Waiters of the old page are woken, not dropped: with the windows cleared, no later release
    // would reach them.
    for (auto& [id, list] : room_waiters_) woken.insert(woken.end(), std::make_move_iterator(list.begin()),
                                                        std::make_move_iterator(list.end()));
    room_waiters_.clear();
  }
  wake_all(woken);
}

void ChannelHub::callback_registered(std::uint32_t id, bool acknowledging) {
  std::lock_guard lock(m_);
  live_.insert(id);
  if (acknowledging) acknowledging_.insert(id);
  else acknowledging_.erase(id);
}

void ChannelHub::acknowledge(std::uint32_t id, std::size_t bytes) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(m_);
    // For other callbacks the done callback in flush() gives the bytes back; taking them here too
    // would release them twice.
    if (!live_.count(id) || !acknowledging_.count(id)) return;
    woken = release_bytes(id, bytes);
  }
  wake_all(woken);
}

void ChannelHub::callback_released(std::uint32_t id) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(m_);
    live_.erase(id);
    acknowledging_.erase(id);
    window_.erase(id);
    if (auto it = room_waiters_.find(id); it != room_waiters_.end()) {
      woken = std::move(it->second);
      room_waiters_.erase(it);
    }
  }
  wake_all(woken);
}

void ChannelHub::when_room(std::uint64_t generation, std::uint32_t id, std::function<void()> ready) {
  {
    std::lock_guard lock(m_);
    auto it = window_.find(id);
    // Testing the window and storing the waiter under one lock leaves no gap in which a release
    // could pass unnoticed. A window of exactly 8 MiB still waits.
    if (generation == generation_ && live_.count(id) && it != window_.end() && it->second >= kWindowBytes) {
      room_waiters_[id].push_back(std::move(ready));
      return;
    }
  }
  ready();
}

std::vector<std::function<void()>> ChannelHub::release_bytes(std::uint32_t id, std::size_t bytes) {
  auto it = window_.find(id);
  if (it == window_.end()) return {};
  // Clamped so that too large a count ends at zero instead of wrapping round. With 9 MiB held,
  // giving back 512 KiB leaves 8.5 MiB and wakes nobody; another 1 MiB leaves 7.5 MiB and wakes
  // all waiters of this id.
  it->second -= std::min(it->second, bytes);
  if (it->second >= kWindowBytes) return {};
  if (it->second == 0) window_.erase(it);
  auto waiting = room_waiters_.find(id);
  if (waiting == room_waiters_.end()) return {};
  auto woken = std::move(waiting->second);
  room_waiters_.erase(waiting);
  return woken;
}

std::uint64_t ChannelHub::generation() const {
  std::lock_guard lock(m_);
  return generation_;
}

bool ChannelHub::callback_live(std::uint64_t generation, std::uint32_t id) const {
  std::lock_guard lock(m_);
  return generation == generation_ && live_.count(id) > 0;
}

std::shared_ptr<ChannelSink> ChannelHub::sink_for_current_page() {
  // weak_from_this() needs a hub owned by a shared_ptr; otherwise the sink's sends would all fail.
  return std::make_shared<PageSink>(weak_from_this(), generation());
}

bool ChannelHub::send(std::uint64_t generation, std::uint32_t id, ChannelMessage message) {
  auto kind = DeliveryKind::json;
  switch (message.kind) {
    case ChannelMessage::Kind::json:
      // The text goes into a script as it stands; anything but JSON could break out of it.
      if (!nlohmann::json::accept(message.data)) return false;
      kind = DeliveryKind::json;
      break;
    case ChannelMessage::Kind::bytes:
      kind = DeliveryKind::bytes;
      break;
    case ChannelMessage::Kind::end:
      kind = DeliveryKind::end;
      break;
  }
  return enqueue(generation, Item{id, message.index, kind, std::move(message.data)});
}

bool ChannelHub::call(std::uint64_t generation, std::uint32_t id, std::string json_text) {
  if (!nlohmann::json::accept(json_text)) return false;
  return enqueue(generation, Item{id, 0, DeliveryKind::call, std::move(json_text)});
}

bool ChannelHub::enqueue(std::uint64_t generation, Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    if (generation != generation_ || !live_.count(item.id)) return false;
    // Counted on entry, so the window covers queued bytes as well as those in flight.
    if (item.kind == DeliveryKind::bytes) window_[item.id] += item.data.size();
    queue_.push_back(std::move(item));
    // One posted flush serves all items queued before it runs. With two batches in flight none is
    // posted, because a finishing batch picks the queue up.
    if (!scheduled_ && in_flight_ < kMaxInFlight) {
      scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    std::weak_ptr<ChannelHub> weak = weak_from_this();
    post_([weak] {
      if (auto hub = weak.lock()) hub->flush();
    });
  }
  return true;
}

void ChannelHub::flush() {
  std::deque<Item> batch;
  std::uint64_t generation;
  {
    std::lock_guard lock(m_);
    // Cleared before the early return, or enqueue() would never post again.
    scheduled_ = false;
    if (in_flight_ >= kMaxInFlight || queue_.empty()) return;
    std::size_t bytes = 0;
    // The first item is taken whatever its size, so a 3 MiB item goes alone instead of blocking
    // the queue. After 1.5 MiB, an item of 0.6 MiB would pass the 2 MiB limit and stays for a
    // later batch.
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().data.size() <= kBatchBytes)) {
      bytes += queue_.front().data.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    ++in_flight_;
    generation = generation_;
  }
  // What the page takes back into each byte window once it has run the batch.
  std::vector<std::pair<std::uint32_t, std::size_t>> taken;
  for (const auto& it : batch) {
    if (it.kind == DeliveryKind::bytes) taken.emplace_back(it.id, it.data.size());
  }
  std::size_t reserve = 64;
  std::size_t raw = 0;
  for (const auto& it : batch) {
    if (it.kind == DeliveryKind::bytes) raw += it.data.size();
    else reserve += it.data.size() + 48;
  }
  std::string script;
  script.reserve(reserve + 48 * taken.size());
  std::string bytes;
  if (taken.size() > 1) bytes.reserve(raw);
  script += '[';
  bool first = true;
  for (auto& it : batch) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += std::to_string(it.id);
    script += ',';
    script += std::to_string(it.index);
    script += ',';
    script += std::to_string(static_cast<int>(it.kind));
    script += ',';
    switch (it.kind) {
      case DeliveryKind::json:
      case DeliveryKind::call:
        script += it.data;
        break;
      case DeliveryKind::bytes:
        // The count must be written before the next statement moves the data away.
        script += std::to_string(it.data.size());
        if (taken.size() == 1) bytes = std::move(it.data);  // the batch's only bytes: moved, not copied
        else bytes += it.data;
        break;
      case DeliveryKind::end:
        // A filler that keeps the item at four fields.
        script += '0';
    }
    script += ']';
  }
  script += ']';
  batch.clear();
  std::weak_ptr<ChannelHub> weak = weak_from_this();
  eval_(generation, std::move(script), std::move(bytes), [weak, generation, taken = std::move(taken)] {
    auto hub = weak.lock();
    if (!hub) return;
    bool more;
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(hub->m_);
      // A new page starts with empty windows, so bytes of an old batch must not be taken from
      // them.
      if (generation == hub->generation_) {
        for (const auto& [id, bytes] : taken) {
          if (hub->acknowledging_.count(id)) continue;  // released by the page's acknowledgement
          auto ready = hub->release_bytes(id, bytes);
          woken.insert(woken.end(), std::make_move_iterator(ready.begin()), std::make_move_iterator(ready.end()));
        }
      }
      // Done for old generations too; otherwise a page change would use up the in-flight slots for
      // good.
      --hub->in_flight_;
      more = !hub->queue_.empty() && !hub->scheduled_;
      // Claims the flush, so that waiters woken below only add to the queue and their items can
      // join it without a second post.
      if (more) hub->scheduled_ = true;
    }
    wake_all(woken);
    if (more) hub->flush();
  });
}

void ChannelHub::append_page_bytes(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto plain = [](unsigned char c) { return c >= 3 && c < 0x80; };
  std::size_t i = 0;
  while (i < n) {
    // Runs of plain bytes go over eight at a time.
    std::size_t run = i;
    while (run + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + run, 8);
      constexpr std::uint64_t kThree = 0x0303030303030303ull;
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      // The first test finds bytes of 0x80 and above, the second bytes below 3: 2 - 3 gives 0xFF
      // with its high bit set, 3 - 3 gives 0. A borrow starts only at a byte below 3, so a word of
      // plain bytes is never rejected. The byte loop then finds the exact place.
      if ((w & kHigh) != 0 || ((w - kThree) & ~w & kHigh) != 0) break;
      run += 8;
    }
    while (run < n && plain(p[run])) ++run;
    out.append(reinterpret_cast<const char*>(p + i), run - i);
    for (i = run; i < n && !plain(p[i]); ++i) {
      const unsigned char c = p[i];
      if (c < 3) {
        out += '\x01';
        out += static_cast<char>(0x20 + c);
      } else {
        // 0x80 becomes 01 40, 0xBF becomes 01 7F and 0xE9 becomes 02 69.
        out += c < 0xC0 ? '\x01' : '\x02';
        out += static_cast<char>(0x40 + (c & 0x3F));
      }
    }
  }
}

}  // namespace otl::shell
