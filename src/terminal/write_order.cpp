// The per-terminal lines of write tickets.
#include "otl/terminal/write_order.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "wake.hpp"

namespace otl::terminal {

class WriteTurns : public std::enable_shared_from_this<WriteTurns> {
 public:
  std::shared_ptr<WriteTicket> take(const std::string& id) {
    std::uint64_t number;
    {
      std::lock_guard lock(m_);
      number = lines_[id].next++;
    }
    return std::make_shared<WriteTicket>(shared_from_this(), id, number);
  }

  // Parks `wake` until the ticket is served; calls it at once when it already is.
  void park(const std::string& id, std::uint64_t number, std::function<void()> wake) {
    {
      std::lock_guard lock(m_);
      auto it = lines_.find(id);
      if (it != lines_.end() && it->second.serving != number) {
        it->second.waiters[number] = std::move(wake);
        return;
      }
    }
    wake();
  }

  bool served(const std::string& id, std::uint64_t number) {
    std::lock_guard lock(m_);
    auto it = lines_.find(id);
    return it == lines_.end() || it->second.serving == number;
  }

  // The ticket is done: in turn, the line moves on past it (and past every later ticket
  // already dropped); out of turn (a cancelled or never-run write), it is skipped when its
  // turn comes.
  void finish(const std::string& id, std::uint64_t number) {
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      auto it = lines_.find(id);
      if (it == lines_.end()) return;
      auto& line = it->second;
      line.waiters.erase(number);
      if (line.serving != number) {
        line.dropped.insert(number);
        return;
      }
      ++line.serving;
      while (line.dropped.erase(line.serving)) ++line.serving;
      if (auto w = line.waiters.find(line.serving); w != line.waiters.end()) {
        wake = std::move(w->second);
        line.waiters.erase(w);
      }
      if (line.serving == line.next) lines_.erase(it);
    }
    if (wake) wake();
  }

 private:
  struct Line {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
    std::map<std::uint64_t, std::function<void()>> waiters;
    std::set<std::uint64_t> dropped;
  };
  std::mutex m_;
  std::map<std::string, Line> lines_;
};

WriteTicket::WriteTicket(std::shared_ptr<WriteTurns> turns, std::string terminal_id, std::uint64_t number)
    : turns_(std::move(turns)), terminal_id_(std::move(terminal_id)), number_(number) {}

WriteTicket::~WriteTicket() { turns_->finish(terminal_id_, number_); }

asio::awaitable<bool> WriteTicket::turn() {
  auto turns = turns_;
  auto id = terminal_id_;
  auto number = number_;
  auto park = [turns, id, number](std::function<void()> wake) { turns->park(id, number, std::move(wake)); };
  auto waiting = detail::await_wake(std::move(park));
  co_await std::move(waiting);
  co_return turns->served(id, number);
}

std::shared_ptr<WriteTicket> take_write_ticket(const std::string& terminal_id) {
  static const auto turns = std::make_shared<WriteTurns>();
  return turns->take(terminal_id);
}

}  // namespace otl::terminal
