#include "channel_hub.hpp"

#include <nlohmann/json.hpp>

#include "otl/core/text.hpp"

namespace otl::shell {
namespace {

class PageSink final : public ChannelSink {
 public:
  PageSink(std::weak_ptr<ChannelHub> hub, std::uint64_t generation) : hub_(std::move(hub)), generation_(generation) {}
  bool send(std::uint32_t callback_id, ChannelMessage message) override {
    auto hub = hub_.lock();
    return hub && hub->send(generation_, callback_id, std::move(message));
  }

 private:
  std::weak_ptr<ChannelHub> hub_;
  std::uint64_t generation_;
};

}  // namespace

ChannelHub::ChannelHub(Post post, Eval eval) : post_(std::move(post)), eval_(std::move(eval)) {}

void ChannelHub::page_committed() {
  std::lock_guard lock(m_);
  ++generation_;
  live_.clear();
  queue_.clear();
}

void ChannelHub::callback_registered(std::uint32_t id) {
  std::lock_guard lock(m_);
  live_.insert(id);
}

void ChannelHub::callback_released(std::uint32_t id) {
  std::lock_guard lock(m_);
  live_.erase(id);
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
    queue_.push_back(std::move(item));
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
  {
    std::lock_guard lock(m_);
    scheduled_ = false;
    if (in_flight_ >= kMaxInFlight || queue_.empty()) return;
    std::size_t bytes = 0;
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().data.size() <= kBatchBytes)) {
      bytes += queue_.front().data.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    ++in_flight_;
  }
  std::size_t reserve = 64;
  for (const auto& it : batch) reserve += it.data.size() * (it.kind == DeliveryKind::bytes ? 4 : 3) / 3 + 48;
  std::string script;
  script.reserve(reserve);
  script += "window.__OTL__&&window.__OTL__.__deliver([";
  bool first = true;
  for (const auto& it : batch) {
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
        script += '"';
        script += base64_encode(it.data);
        script += '"';
        break;
      case DeliveryKind::end:
        script += '0';
    }
    script += ']';
  }
  script += "]);";
  std::weak_ptr<ChannelHub> weak = weak_from_this();
  eval_(std::move(script), [weak] {
    auto hub = weak.lock();
    if (!hub) return;
    bool more;
    {
      std::lock_guard lock(hub->m_);
      --hub->in_flight_;
      more = !hub->queue_.empty() && !hub->scheduled_;
      if (more) hub->scheduled_ = true;
    }
    if (more) hub->flush();
  });
}

}  // namespace otl::shell
