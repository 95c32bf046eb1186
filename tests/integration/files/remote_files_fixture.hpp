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
#include <memory>
#include <string>

#include "otl/core/json.hpp"
#include "otl/core/text.hpp"
#include "otl/test/app_driver.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace otl::files::testing {

namespace support = otl::test::support;
namespace fs = std::filesystem;
using json::Json;
using support::Answer;
using support::Waiter;

class RemoteFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(driver_.set_up(data_.path() / "data"));
    give(work_.path());
    id_ = driver_.connect(*sshd_);
    ASSERT_FALSE(id_.empty());
  }
  void TearDown() override {
    if (!id_.empty()) (void)call("ssh_disconnect", {{"connectionId", id_}});
  }

  // Starts a call; the waiter tells how it settled.
  std::shared_ptr<Waiter> start(const std::string& command, const Json& args) { return driver_.start(command, args); }
  Answer call(const std::string& command, const Json& args) { return driver_.call(command, args); }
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
  // A long removal may take a while on a busy machine, so the wait is generous.
  support::AppDriver driver_{std::chrono::seconds(300)};
  std::string id_;
};

inline support::Sshd* RemoteFilesTest::sshd_ = nullptr;

inline Json error(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

}  // namespace otl::files::testing
