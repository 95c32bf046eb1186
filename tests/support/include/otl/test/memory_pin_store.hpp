/*
 * Stores pins in a mutex-guarded map and lets a test make reads or writes go wrong. The PinStore
 * operations count themselves first and then consult the fault switches, so failed attempts are
 * counted as well. Direct access through get and put skips both, letting a test seed or inspect
 * pins without disturbing the counters.
 */
#pragma once
// An in-memory pin store for tests, with counters and injectable faults.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "otl/session/host_key_pin.hpp"

namespace otl::test::support {

class MemoryPinStore : public otl::session::PinStore {
 public:
  otl::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(m_);
    ++reads;
    if (fail_reads) return otl::err("Could not read credential: injected");
    auto it = items_.find(key(service, account));
    // A missing pin is a successful read holding an empty optional, distinct from the error above.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  otl::Result<void> write(std::string_view service, std::string_view account, std::string_view value) override {
    std::lock_guard lock(m_);
    ++writes;
    if (fail_writes) return otl::err("Could not save credential: injected");
    // Reports success with nothing stored, so only reading back reveals the loss. A set
    // fail_writes wins over this, and this wins over corrupt_writes.
    if (drop_writes) return otl::ok();
    // Under corruption "abc" is stored as "abcx".
    items_[key(service, account)] = corrupt_writes ? std::string(value) + "x" : std::string(value);
    return otl::ok();
  }
  std::optional<std::string> get(std::string_view service, std::string_view account) {
    std::lock_guard lock(m_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view service, std::string_view account, std::string value) {
    std::lock_guard lock(m_);
    items_[key(service, account)] = std::move(value);
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return items_.size();
  }

  int reads = 0;
  int writes = 0;
  bool fail_reads = false;
  bool fail_writes = false;
  bool drop_writes = false;
  bool corrupt_writes = false;

 private:
  // The separator keeps pairs such as "ab", "c" and "a", "bc" from sharing a key.
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + '\x1f' + std::string(a); }
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

}  // namespace otl::test::support
