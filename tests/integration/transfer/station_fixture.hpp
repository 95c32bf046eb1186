#pragma once
// The transfer station as the page drives it: the program's App on a temporary data directory,
// sessions to three real sshd hosts on 127.0.0.1 through `ssh_connect`, every command through
// the dispatcher, and a subscriber channel that keeps every event. A FIFO on a host, fed by the
// test, holds a remote fetch open for as long as the test wants.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "otl/app/app.hpp"
#include "otl/state/app_state.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/test/app_driver.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer::testing {

namespace support = otl::test::support;
namespace fs = std::filesystem;
using json::Json;
using support::Answer;
using namespace std::chrono_literals;

// Generous: the machine may be busy; every wait is still bounded.
inline constexpr auto kWait = 60s;

// Every transfer event in the order the station sent them; waits are bounded.
class EventLog : public ChannelSink {
 public:
  // Sees every event as it is sent, before any waiter does; runs on the sending thread.
  std::function<void(const Json&)> observer;

  bool send(std::uint32_t, ChannelMessage message) override {
    if (message.kind != ChannelMessage::Kind::json) return true;
    std::lock_guard lock(m_);
    events_.push_back(Json::parse(message.data));
    if (observer) observer(events_.back());
    cv_.notify_all();
    return true;
  }
  std::vector<Json> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Waits until the predicate holds over the events so far.
  bool wait_for(const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock lock(m_);
    if (cv_.wait_for(lock, kWait, [&] { return done(events_); })) return true;
    std::string seen;
    for (const auto& e : events_) seen += e.dump().substr(0, 400) + "\n";
    ADD_FAILURE() << "the events never came; so far:\n" << seen;
    return false;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// The events of one job: its jobState states and the number of jobProgress events.
struct JobStory {
  std::vector<std::string> states;
  std::size_t progress = 0;
  std::vector<std::size_t> state_at;  // where each jobState stands in the whole log
  Json last;
};

inline JobStory story_of(const std::vector<Json>& events, const std::string& job_id) {
  JobStory s;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (!e.contains("job") || e["job"]["id"] != job_id) continue;
    if (e["type"] == "jobState") {
      s.states.push_back(e["job"]["state"].get<std::string>());
      s.state_at.push_back(i);
      s.last = e["job"];
    } else if (e["type"] == "jobProgress") {
      ++s.progress;
    }
  }
  return s;
}

inline bool is_final(const std::string& state) { return state != "queued" && state != "running"; }

// Where a job's jobState with the given state stands in the log, or npos.
inline std::size_t position_of(const std::vector<Json>& events, const std::string& job_id, const std::string& state) {
  auto s = story_of(events, job_id);
  for (std::size_t i = 0; i < s.states.size(); ++i) {
    if (s.states[i] == state) return s.state_at[i];
  }
  return std::string::npos;
}
inline std::size_t final_position(const std::vector<Json>& events, const std::string& job_id) {
  auto s = story_of(events, job_id);
  for (std::size_t i = 0; i < s.states.size(); ++i) {
    if (is_final(s.states[i])) return s.state_at[i];
  }
  return std::string::npos;
}

// A FIFO with a writer: the thread opens it once a reader has (so a server that opens it is
// never left blocked), writes the head, waits for the release, writes the tail and closes it.
class Feeder {
 public:
  Feeder(fs::path path, std::string head, std::string tail = {})
      : path_(std::move(path)), head_(std::move(head)), tail_(std::move(tail)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path_;
    support::chown_to_test_user(path_);
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    {
      std::lock_guard lock(m_);
      released_ = abandoned_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  const fs::path& path() const { return path_; }

 private:
  void run() {
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Non-blocking opens until a reader has the pipe open, so the thread always ends.
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) break;
      {
        std::unique_lock lock(m_);
        if (abandoned_) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    write_all(fd, head_);
    {
      std::unique_lock lock(m_);
      cv_.wait_for(lock, kWait, [&] { return released_; });
    }
    write_all(fd, tail_);
    ::close(fd);
  }
  static void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) return;  // the reader went away
      done += static_cast<std::size_t>(n);
    }
  }

  fs::path path_;
  std::string head_;
  std::string tail_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  bool abandoned_ = false;  // the test is over: a FIFO nobody opened lets the thread go
  std::thread thread_;
};

// A remote fetch held mid-way. The source is a sparse 1 GiB file; once its job has reported
// progress and every path in `after` has been added (so no command still needs the host), the
// host's session processes are frozen from inside the event channel, and the fetch stops within
// the bytes already in flight. Releasing cuts the source to nothing and thaws the host, so the
// fetch ends at once with what it had.
struct Hold {
  int host = 0;
  std::string path;
  std::vector<std::string> after;
  std::atomic<bool> frozen{false};
  bool released = false;
  std::string entry_id;
  bool progressed = false;
};

class StationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    for (auto*& host : hosts_) host = new support::Sshd();
  }
  static void TearDownTestSuite() {
    for (auto*& host : hosts_) {
      delete host;
      host = nullptr;
    }
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(driver_.set_up(data_.path() / "data"));
    support::chown_to_test_user(work_.path());
    events_->observer = [this](const Json& e) { observe(e); };
    auto sub = call("transfer_subscribe", {{"channel", "__CHANNEL__:1"}});
    ASSERT_TRUE(sub.resolved) << sub.value.dump();
  }
  void TearDown() override {
    for (auto& h : holds_) release(*h);
    for (auto& id : ids_) {
      if (!id.empty()) (void)call("ssh_disconnect", {{"connectionId", id}});
    }
    // Job tasks hold the station; the next test must not see this one's work.
    wait_idle();
  }

  // The connection id of host i (0 to 2), connected on first use.
  const std::string& host(int i) {
    if (ids_[i].empty()) ids_[i] = driver_.connect(*hosts_[i]);
    return ids_[i];
  }

  Answer call(const std::string& command, const Json& args = Json::object()) {
    return driver_.call(command, args, events_);
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto a = call(command, args);
    EXPECT_TRUE(a.resolved) << command << " " << args.dump() << " -> " << a.value.dump();
    return a.value;
  }
  Json fails(const std::string& command, const Json& args = Json::object()) {
    auto a = call(command, args);
    EXPECT_FALSE(a.resolved) << command << " " << args.dump() << " -> " << a.value.dump();
    return a.value;
  }

  // Adds remote paths of host i and answers the job ids of the added entries, in order.
  Json add_remote(int i, const std::vector<std::string>& paths) {
    return ok("transfer_add_remote", {{"connectionId", host(i)}, {"paths", paths}});
  }
  // The fetch job of an entry, from the events.
  std::string job_of(const std::string& entry_id) {
    std::string job;
    events_->wait_for([&](const std::vector<Json>& events) {
      for (const auto& e : events) {
        if (e["type"] == "jobState" && e["job"]["entryId"] == entry_id) {
          job = e["job"]["id"].get<std::string>();
          return true;
        }
      }
      return false;
    });
    return job;
  }
  bool wait_state(const std::string& job_id, const std::string& state) {
    return events_->wait_for(
        [&](const std::vector<Json>& events) { return position_of(events, job_id, state) != std::string::npos; });
  }
  bool wait_final(const std::string& job_id) {
    return events_->wait_for(
        [&](const std::vector<Json>& events) { return final_position(events, job_id) != std::string::npos; });
  }

  std::shared_ptr<TransferStation> station() {
    auto slot = app_.state()->transfer_station.lock();
    return slot ? **slot : nullptr;
  }
  fs::path active_dir() { return station_active_dir(*station()); }
  fs::path object_dir(const std::string& entry_id) { return active_dir() / ".otl-transfer" / "objects" / entry_id; }
  Json snapshot_entry(const std::string& entry_id) {
    auto snap = ok("transfer_snapshot");
    for (const auto& e : snap["entries"]) {
      if (e["id"] == entry_id) return e;
    }
    return Json();
  }
  // Until every job task has ended (bounded).
  void wait_idle() {
    auto s = station();
    if (!s) return;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (s->active_tasks().load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(s->active_tasks().load(), 0u) << "job tasks still alive";
  }

  // A held fetch source on host i (see Hold); add its path, then wait_frozen.
  Hold& hold(int host, const std::string& rel, std::vector<std::string> after = {}) {
    auto h = std::make_unique<Hold>();
    h->host = host;
    h->path = at(rel);
    h->after = std::move(after);
    std::ofstream(h->path).close();
    fs::resize_file(h->path, 1ull << 30);
    support::chown_to_test_user(h->path);
    std::lock_guard lock(holds_m_);
    holds_.push_back(std::move(h));
    return *holds_.back();
  }
  bool wait_frozen(Hold& h) {
    return events_->wait_for([&](const std::vector<Json>&) { return h.frozen.load(); });
  }
  void release(Hold& h) {
    std::lock_guard lock(holds_m_);
    if (h.released) return;
    h.released = true;
    fs::resize_file(h.path, 0);
    if (h.frozen) hosts_[h.host]->thaw_sessions();
  }
  // Lets the host go on with the held source as it is, 1 GiB long.
  void thaw(Hold& h) {
    std::lock_guard lock(holds_m_);
    if (h.released) return;
    h.released = true;
    if (h.frozen) hosts_[h.host]->thaw_sessions();
  }
  // Called for every event in order, under the event log's lock.
  void observe(const Json& e) {
    std::lock_guard lock(holds_m_);
    if (e["type"] == "entryUpdated") seen_paths_.insert(e["entry"]["sourcePath"].get<std::string>());
    for (auto& h : holds_) {
      if (h->released || h->frozen) continue;
      if (e["type"] == "entryUpdated" && e["entry"]["sourcePath"] == h->path) h->entry_id = e["entry"]["id"];
      if (e["type"] == "jobProgress" && e["job"]["entryId"] == h->entry_id && !h->entry_id.empty()) h->progressed = true;
      const bool all_added = std::all_of(h->after.begin(), h->after.end(),
                                         [&](const std::string& p) { return seen_paths_.contains(p); });
      if (h->progressed && all_added) {
        hosts_[h->host]->freeze_sessions();
        h->frozen = true;
      }
    }
  }

  // Host-side files, made as root and handed to the test user.
  std::string at(const std::string& rel) const { return (work_.path() / rel).string(); }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
    support::chown_to_test_user(at(rel));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Files left in an entry's object directory.
  std::vector<std::string> files_of(const std::string& entry_id) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(object_dir(entry_id), ec)) names.push_back(f.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline support::Sshd* hosts_[3] = {nullptr, nullptr, nullptr};
  support::TempDir data_{"otl-station-data-"};
  support::TempDir work_{"otl-station-host-"};
  support::TempDir local_{"otl-station-local-"};
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::mutex holds_m_;
  std::vector<std::unique_ptr<Hold>> holds_;
  std::set<std::string> seen_paths_;
  support::AppDriver driver_{kWait};
  app::App& app_ = driver_.app();
  std::string ids_[3];
};

}  // namespace otl::transfer::testing
