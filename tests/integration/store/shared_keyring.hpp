#pragma once
// Helpers for tests that use the process's own keyring (the test run's shared one).
#include <filesystem>
#include <optional>
#include <string>

namespace otl::test {

// A name no other test (or test process) uses.
std::string unique_name(const std::string& stem);

// A private temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The value `secret-tool lookup` answers for an item of ours; nothing when it finds none.
std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account);

}  // namespace otl::test
