#pragma once
// The remote file commands as the page calls them: the program's App set up on a temporary
// data directory, an ad-hoc session to a real sshd on 127.0.0.1 through `ssh_connect`, and
// every file command through the dispatcher. Files live in a temporary directory on the host
// that belongs to the test user (the SFTP server runs as that user).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "otl/app/app.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/core/text.hpp"
#include "otl/test/memory_pin_store.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace otl::files::testing {

namespace support = otl::test::support;
namespace fs = std::filesystem;
using json::Json;

struct Answer {
  bool resolved = false;
  Json value;  // the result, or the error object
};

// Settles once; a long removal may take a while on a busy machine, so the wait is generous.
class Waiter : public InvokeResolver {
 public:
  void resolve(std::string text) override { settle(true, std::move(text)); }
  void reject(std::string text) override { settle(false, std::move(text)); }
  Answer wait() {
    if (future_.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not settle";
      return {};
    }
    auto [ok, text] = future_.get();
    return Answer{ok, Json::parse(text)};
  }

 private:
  void settle(bool ok, std::string text) {
    std::lock_guard lock(m_);
    if (done_) {
      ADD_FAILURE() << "settled twice";
      return;
    }
    done_ = true;
    promise_.set_value({ok, std::move(text)});
  }
  std::mutex m_;
  bool done_ = false;
  std::promise<std::pair<bool, std::string>> promise_;
  std::future<std::pair<bool, std::string>> future_ = promise_.get_future();
};

class RemoteFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override {
    session::set_pin_store(std::make_shared<support::MemoryPinStore>());
    ShellContext shell;
    const auto data_dir = data_.path() / "data";
    shell.app_data_dir = [data_dir]() -> Result<std::string> { return data_dir.string(); };
    ASSERT_TRUE(app::setup_app(app_, shell).ok());
    give(work_.path());
    auto id = call("ssh_connect", {{"host", "127.0.0.1"},
                                   {"port", sshd_->port()},
                                   {"username", sshd_->user()},
                                   {"password", sshd_->password()}});
    ASSERT_TRUE(id.resolved) << id.value.dump();
    id_ = id.value.get<std::string>();
  }
  void TearDown() override {
    if (!id_.empty()) (void)call("ssh_disconnect", {{"connectionId", id_}});
    session::set_pin_store(nullptr);
  }

  // Starts a call; the waiter tells how it settled.
  std::shared_ptr<Waiter> start(const std::string& command, const Json& args) {
    auto waiter = std::make_shared<Waiter>();
    Invoke inv;
    inv.command = command;
    inv.body = args.dump();
    inv.resolver = waiter;
    inv.channels = nullptr;
    inv.main_window = [] { return std::shared_ptr<WindowHandle>(); };
    EXPECT_TRUE(app::handle_invoke(app_, inv)) << command;
    return waiter;
  }
  Answer call(const std::string& command, const Json& args) { return start(command, args)->wait(); }
  // A call with the session's id that must succeed; answers its result.
  Json ok(const std::string& command, Json args) {
    args["connectionId"] = id_;
    auto a = call(command, args);
    EXPECT_TRUE(a.resolved) << command << " " << args.dump().substr(0, 300) << " -> " << a.value.dump();
    return a.value;
  }
  // A call that must fail; answers the error object.
  Json fails(const std::string& command, Json args) {
    args["connectionId"] = id_;
    auto a = call(command, args);
    EXPECT_FALSE(a.resolved) << command << " " << args.dump().substr(0, 300) << " -> " << a.value.dump().substr(0, 300);
    return a.value;
  }

  // Host-side set-up, done as root and handed to the test user.
  std::string at(const std::string& rel) const { return (work_.path() / rel).string(); }
  static void give(const fs::path& p) {
    auto r = support::run_command({"chown", "-R", "-h", std::string(support::kTestUser) + ":", p.string()});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
    give(work_.path());
  }
  void dir(const std::string& rel) {
    fs::create_directories(at(rel));
    give(work_.path());
  }
  void link(const std::string& target, const std::string& rel) {
    fs::create_symlink(target, at(rel));
    give(work_.path());
  }
  std::string content(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(at(rel))); }
  static std::string decode(const Json& read) { return *base64_decode_strict(read["base64"].get<std::string>()); }

  static support::Sshd* sshd_;
  support::TempDir data_;
  support::TempDir work_{"otl-files-"};
  app::App app_;
  std::string id_;
};

inline support::Sshd* RemoteFilesTest::sshd_ = nullptr;

inline Json error(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

}  // namespace otl::files::testing
