#pragma once
// Test helpers: a fresh directory per test, a channel sink that keeps what the shell would
// carry to the page, and a station opened in a fresh data directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "otl/core/fs.hpp"
#include "otl/core/invoke.hpp"
#include "otl/transfer/station.hpp"
#include "otl/transfer/storage.hpp"

namespace otl::transfer::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "otl-transfer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  auto text = read_file(p, nullptr);
  return text ? *text : std::string("<unreadable>");
}

// Accepts and keeps every message, or refuses like a channel the page has released.
class RecordingSink : public ChannelSink {
 public:
  explicit RecordingSink(bool accept = true) : accept_(accept) {}
  bool send(std::uint32_t, ChannelMessage message) override {
    if (!accept_) return false;
    messages.push_back(std::move(message.data));
    return true;
  }
  std::vector<std::string> messages;

 private:
  bool accept_;
};

// A station opened in a fresh data directory, with one subscriber that keeps every event.
class StationFixture : public ::testing::Test {
 protected:
  StationFixture() { open(std::make_shared<TransferStation>(data_.path(), start_transfer_station(data_.path()))); }

  // Takes `station` in place of the current one, with a new recording subscriber.
  void open(std::shared_ptr<TransferStation> station) {
    station_ = std::move(station);
    sink_ = std::make_shared<RecordingSink>();
    station_->lock_state()->subscribers.push_back(std::make_shared<Channel>(sink_, 1));
    dir_ = station_active_dir(*station_);
  }

  TempDir data_;
  std::shared_ptr<TransferStation> station_;
  std::shared_ptr<RecordingSink> sink_;
  std::filesystem::path dir_;
};

}  // namespace otl::transfer::testing
