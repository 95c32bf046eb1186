#pragma once
// A mutex that remembers when a holder left through an exception ("poisoned"): every later
// taker gets the lock's own message instead of the data.
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "otl/core/result.hpp"

namespace otl {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), depth_(o.depth_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > depth_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* o) : owner_(o), lock_(o->m_), depth_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int depth_;
  };

  explicit PoisonMutex(std::string poisoned_message, T value = T{})
      : message_(std::move(poisoned_message)), value_(std::move(value)) {}

  Result<Guard> lock() {
    Guard g(this);
    if (poisoned_) return err(message_);
    return Result<Guard>(std::move(g));
  }
  bool poisoned() const { return poisoned_; }
  const std::string& message() const { return message_; }

 private:
  std::mutex m_;
  std::string message_;
  T value_;
  bool poisoned_ = false;
};

struct NoData {};

}  // namespace otl
