#pragma once
// Test helpers: a fresh directory per test, and a channel sink that keeps what the shell would
// carry to the page.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "otl/core/fs.hpp"
#include "otl/core/invoke.hpp"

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

}  // namespace otl::transfer::testing
