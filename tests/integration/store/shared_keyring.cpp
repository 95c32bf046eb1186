// The tests run against the session bus and keyring of the test run (scripts/test-env). Run
// by hand without one, the binary starts a private bus and keyring of its own for the run.
#include "shared_keyring.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>

#include "child_process.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"
#include "private_session.hpp"

namespace otl::test {
namespace {

class OwnKeyringIfNone : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    session_ = std::make_unique<PrivateSession>();
    session_->start_keyring();
    for (const auto& [k, v] : session_->environment()) setenv(k.c_str(), v.c_str(), 1);
  }
  // The process's keyring connection may outlive the tests; the services stop with the process.
  void TearDown() override {}

 private:
  std::unique_ptr<PrivateSession> session_;
};

[[maybe_unused]] auto* registered = ::testing::AddGlobalTestEnvironment(new OwnKeyringIfNone);

}  // namespace

std::string unique_name(const std::string& stem) {
  static std::atomic<int> counter{0};
  std::array<std::uint8_t, 4> r{};
  (void)random_bytes(r);
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + hex_lower(r);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "otl-secrets-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  auto r = run_command({"secret-tool", "lookup", "service", service, "account", account}, current_environment(),
                       std::chrono::seconds(20));
  if (r.status != 0) return std::nullopt;
  // secret-tool ends the value with a newline when writing to a pipe
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace otl::test
