// Command-level benchmarks: the program's App set up on a temporary data directory, a session
// to one test host through `ssh_connect`, then each command through the dispatcher exactly as
// the page calls it, against OpenSSH's own `sftp` on the same host.
// Usage: otl_app_bench <remote-read|remote-list|remote-remove|upload-remote|download-remote|download-remote-rtt|
//                        station-fetch|station-fetch-3|station-send>
// The last line printed is "<name>: ours <figure>, openssh <figure>, ratio <ours/openssh>".
// OpenSSH's figure leaves out its connect and log-in: its batch repeats the step a few times,
// and the time of a batch that only runs `pwd` is taken off before dividing. Each side is the
// best of five runs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "otl/app/app.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/core/program.hpp"
#include "otl/core/text.hpp"
#include "otl/test/app_calls.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace {

namespace support = otl::test::support;
namespace bench = otl::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using otl::json::Json;

constexpr int kRuns = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string invoke(support::AppCalls& app, const std::string& command, const Json& args,
                   std::shared_ptr<otl::ChannelSink> channels = nullptr) {
  return bench::call_text(app, command, args.dump(), std::move(channels));
}

double openssh_batch(const support::Sshd& sshd, const std::string& batch) {
  support::TempDir dir("otl-bench-batch-");
  auto file = dir / "batch";
  std::ofstream(file) << batch << "\n";
  std::vector<std::string> argv = {"sftp", "-q", "-b", file.string(), "-P", std::to_string(sshd.port()),
                                   "-i", sshd.client_key().private_key.string(), "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                   "LogLevel=ERROR", sshd.user() + "@127.0.0.1"};
  auto t = Clock::now();
  auto r = support::run_command(argv);
  double s = seconds_since(t);
  if (r.status != 0) throw std::runtime_error("sftp failed: " + r.output.substr(0, 300));
  return s;
}

double best_openssh(const support::Sshd& sshd, const std::string& batch) {
  double base = 1e9;
  double full = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    base = std::min(base, openssh_batch(sshd, "pwd"));
    full = std::min(full, openssh_batch(sshd, batch));
  }
  return std::max(full - base, 1e-6);
}

struct Bench {
  support::Sshd sshd;
  support::TempDir data{"otl-bench-data-"};
  support::TempDir remote{"otl-bench-remote-"};
  support::AppCalls app;
  std::string id;

  Bench() {
    bench::set_up(app, data.path() / "data");
    give(remote.path());
    id = Json::parse(invoke(app, "ssh_connect", support::connect_args(sshd))).get<std::string>();
  }
  static void give(const fs::path& p) {
    support::run_command({"chown", "-R", "-h", std::string(support::kTestUser) + ":", p.string()});
  }
  double best_ours(const std::string& command, const Json& args) {
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      invoke(app, command, args);
      best = std::min(best, seconds_since(t));
    }
    return best;
  }
};

void report(const char* name, const char* unit, double ours, double theirs) {
  std::printf("%s: ours %.1f %s, openssh %.1f %s, ratio %.2f\n", name, ours, unit, theirs, unit, ours / theirs);
}

int remote_read() {
  Bench b;
  constexpr std::uint64_t kBytes = 8ull << 20;
  auto file = b.remote.path() / "read.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(kBytes, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    out << block;
  }
  Bench::give(b.remote.path());
  double ours = b.best_ours("sftp_read", {{"connectionId", b.id}, {"path", file.string()}});
  support::TempDir local("otl-bench-local-");
  // Several fetches in one batch, so that the figure is not only the batch's start and end.
  constexpr int kGets = 8;
  std::string batch;
  for (int i = 0; i < kGets; ++i) batch += "get " + file.string() + " " + (local.path() / "copy").string() + "\n";
  double theirs = best_openssh(b.sshd, batch) / kGets;
  report("remote-read", "MB/s", kBytes / 1e6 / ours, kBytes / 1e6 / theirs);
  return 0;
}

int remote_list() {
  Bench b;
  constexpr int kEntries = 20000;
  auto dir = b.remote.path() / "many";
  fs::create_directories(dir);
  for (int i = 0; i < kEntries; ++i) std::ofstream(dir / ("entry-" + std::to_string(i) + ".txt"));
  Bench::give(b.remote.path());
  double ours = b.best_ours("sftp_list", {{"connectionId", b.id}, {"path", dir.string()}});
  constexpr int kLists = 4;
  std::string batch;
  for (int i = 0; i < kLists; ++i) batch += "ls -l " + dir.string() + "\n";
  double theirs = best_openssh(b.sshd, batch) / kLists;
  report("remote-list", "entries/s", kEntries / ours, kEntries / theirs);
  return 0;
}

// ---- recursive removal: a tree of 50,000 entries (the removal's limit) ----

// 100 folders of 499 files each: 50,000 entries below the removed folder.
void make_tree(const fs::path& root) {
  fs::create_directories(root);
  for (int d = 0; d < 100; ++d) {
    auto dir = root / ("dir-" + std::to_string(d));
    fs::create_directory(dir);
    for (int f = 0; f < 499; ++f) std::ofstream(dir / ("file-" + std::to_string(f) + ".txt")) << "x";
  }
  Bench::give(root);
}

// One `ssh host <command>`; its seconds.
double openssh_exec(const support::Sshd& sshd, const std::string& command) {
  std::vector<std::string> argv = {"ssh", "-p", std::to_string(sshd.port()), "-i", sshd.client_key().private_key.string(),
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "BatchMode=yes", "-o", "LogLevel=ERROR", sshd.user() + "@127.0.0.1", command};
  auto t = Clock::now();
  auto r = support::run_command(argv);
  double s = seconds_since(t);
  if (r.status != 0) throw std::runtime_error("ssh failed: " + r.output.substr(0, 300));
  return s;
}

// remote-remove: sftp_remove with recursive of the tree against `ssh host rm -rf` of the same
// tree (its connect and log-in taken off: the time of `ssh host true`). Best of three each.
int remote_remove() {
  constexpr int kRemoveRuns = 3;
  constexpr double kEntries = 50000;
  Bench b;
  const auto root = b.remote.path() / "tree";
  double ours = 1e9;
  for (int i = 0; i < kRemoveRuns; ++i) {
    make_tree(root);
    auto t = Clock::now();
    invoke(b.app, "sftp_remove", {{"connectionId", b.id}, {"path", root.string()}, {"recursive", true}});
    const double run = seconds_since(t);
    std::fprintf(stderr, "remote-remove run %d: ours %.2f s\n", i + 1, run);
    ours = std::min(ours, run);
    if (fs::exists(root)) throw std::runtime_error("the tree is still there");
  }
  double base = 1e9;
  for (int i = 0; i < kRuns; ++i) base = std::min(base, openssh_exec(b.sshd, "true"));
  double theirs = 1e9;
  for (int i = 0; i < kRemoveRuns; ++i) {
    make_tree(root);
    theirs = std::min(theirs, std::max(openssh_exec(b.sshd, "rm -rf " + root.string()) - base, 1e-6));
    if (fs::exists(root)) throw std::runtime_error("rm -rf left the tree");
  }
  std::printf("remote-remove: ours %.2f s, ssh rm -rf %.2f s, ours/theirs %.2f (%.0f entries)\n", ours, theirs,
              ours / theirs, kEntries);
  return 0;
}

// ---- whole-file transfers: 512 MiB through the upload and download commands ----

constexpr std::uint64_t kTransferBytes = 512ull << 20;
constexpr int kTransferRuns = 3;

double openssh_scp(const support::Sshd& sshd, const std::string& from, const std::string& to, double base) {
  std::vector<std::string> argv = {"scp", "-q", "-P", std::to_string(sshd.port()), "-i",
                                   sshd.client_key().private_key.string(), "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", from, to};
  auto t = Clock::now();
  auto r = support::run_command(argv);
  double s = seconds_since(t);
  if (r.status != 0) throw std::runtime_error("scp failed: " + r.output.substr(0, 300));
  return std::max(s - base, 1e-6);
}

double connect_base(const support::Sshd& sshd) {
  double base = 1e9;
  for (int i = 0; i < kRuns; ++i) base = std::min(base, openssh_batch(sshd, "pwd"));
  return base;
}

void sync_file(const fs::path& file) { support::run_command({"sync", file.string()}); }

// The page's upload worker: reads the file's slices and makes each chunk call's text (Base64
// in hand-written JSON, as the page's JSON.stringify would give: Base64 needs no escaping)
// on a thread of its own, at most `ahead` of them waiting for the sender, so the thread that
// dispatches the calls only sends, as the window's does.
class ChunkTexts {
 public:
  ChunkTexts(const fs::path& source, std::string head, std::size_t chunks, std::size_t ahead)
      : head_(std::move(head)), ahead_(ahead), thread_([this, source, chunks] { make(source, chunks); }) {}
  ~ChunkTexts() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string next() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !ready_.empty(); });
    std::string text = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return text;
  }

 private:
  void make(const fs::path& source, std::size_t chunks) {
    std::ifstream in(source, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < chunks; ++i) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      // One buffer of the text's size, the Base64 written straight into it.
      constexpr std::string_view key = R"(,"base64":")", tail = R"("})";
      std::string text;
      text.resize(head_.size() + key.size() + (piece.size() + 2) / 3 * 4 + tail.size());
      char* at = std::copy(head_.begin(), head_.end(), text.data());
      at = std::copy(key.begin(), key.end(), at);
      at = otl::base64_encode_into(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), at);
      std::copy(tail.begin(), tail.end(), at);
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stop_ || ready_.size() < ahead_; });
      if (stop_) return;
      ready_.push_back(std::move(text));
      cv_.notify_all();
    }
  }
  const std::string head_;
  const std::size_t ahead_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> ready_;
  bool stop_ = false;
  std::thread thread_;
};

int upload_remote() {
  Bench b;
  support::TempDir local("otl-bench-local-");
  auto source = local.path() / "up.bin";
  bench::write_pattern_file(source, kTransferBytes);
  const auto target = (b.remote.path() / "up.bin").string();
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kChunks = kTransferBytes / kChunk;
  double ours = 1e9;
  for (int run = 0; run < kTransferRuns; ++run) {
    fs::remove(target);
    auto t = Clock::now();
    auto id = Json::parse(invoke(b.app, "sftp_upload_begin",
                                 {{"connectionId", b.id}, {"path", target}, {"size", kTransferBytes}}))["uploadId"];
    // As the page does: up to three chunk calls in flight, the next two chunks read and
    // encoded on the worker while they are under way, the oldest awaited before another goes.
    constexpr std::size_t kChunksInFlight = 3;
    constexpr std::size_t kChunksAhead = 2;
    ChunkTexts texts(source, R"({"connectionId":")" + b.id + R"(","uploadId":)" + id.dump(), kChunks, kChunksAhead);
    std::deque<std::shared_ptr<support::CallWaiter>> in_flight;
    for (std::size_t i = 0; i < kChunks; ++i) {
      if (in_flight.size() == kChunksInFlight) {
        bench::result_text(*in_flight.front(), "sftp_upload_chunk");
        in_flight.pop_front();
      }
      in_flight.push_back(bench::start(b.app, "sftp_upload_chunk", texts.next()));
    }
    for (auto& call : in_flight) bench::result_text(*call, "sftp_upload_chunk");
    invoke(b.app, "sftp_upload_finish", {{"connectionId", b.id}, {"uploadId", id}});
    const double took = seconds_since(t);
    std::fprintf(stderr, "upload-remote run %d: ours %.0f MB/s\n", run + 1, kTransferBytes / 1e6 / took);
    ours = std::min(ours, took);
  }
  const double base = connect_base(b.sshd);
  double theirs = 1e9;
  for (int run = 0; run < kTransferRuns; ++run) {
    fs::remove(target);
    theirs = std::min(theirs, std::max(openssh_batch(b.sshd, "put " + source.string() + " " + target) - base, 1e-6));
    fs::remove(target);
    theirs = std::min(theirs, openssh_scp(b.sshd, source.string(), b.sshd.user() + "@127.0.0.1:" + target, base));
  }
  report("upload-remote", "MB/s", kTransferBytes / 1e6 / ours, kTransferBytes / 1e6 / theirs);
  return 0;
}

int download_remote(const char* name) {
  Bench b;
  auto source = b.remote.path() / "down.bin";
  bench::write_pattern_file(source, kTransferBytes);
  Bench::give(b.remote.path());
  support::TempDir downloads("otl-bench-dl-");
  ::setenv("OTL_DOWNLOAD_DIR", downloads.path().c_str(), 1);
  const auto target = downloads.path() / "down.bin";
  double ours = 1e9;
  const auto cpu = bench::cpu_now();
  for (int run = 0; run < kTransferRuns; ++run) {
    fs::remove(target);
    auto t = Clock::now();
    invoke(b.app, "sftp_download", {{"connectionId", b.id}, {"remotePath", source.string()}, {"fileName", "down.bin"}});
    ours = std::min(ours, seconds_since(t));
  }
  bench::report_cpu(name, cpu, kTransferRuns);
  const double base = connect_base(b.sshd);
  double theirs = 1e9;
  for (int run = 0; run < kTransferRuns; ++run) {
    fs::remove(target);
    auto t = Clock::now();
    openssh_batch(b.sshd, "get " + source.string() + " " + target.string());
    sync_file(target);
    theirs = std::min(theirs, std::max(seconds_since(t) - base, 1e-6));
    fs::remove(target);
    t = Clock::now();
    openssh_scp(b.sshd, b.sshd.user() + "@127.0.0.1:" + source.string(), target.string(), 0);
    sync_file(target);
    theirs = std::min(theirs, std::max(seconds_since(t) - base, 1e-6));
  }
  report(name, "MB/s", kTransferBytes / 1e6 / ours, kTransferBytes / 1e6 / theirs);
  return 0;
}

// The station's event channel: tells when a set of jobs has ended.
class JobWatch : public otl::ChannelSink {
 public:
  bool send(std::uint32_t, otl::ChannelMessage message) override {
    if (message.kind != otl::ChannelMessage::Kind::json) return true;
    auto e = Json::parse(message.data);
    if (e["type"] == "batchDone") {
      std::lock_guard lock(m_);
      batches_[e["batchId"].get<std::string>()] = e;
      cv_.notify_all();
      return true;
    }
    if (e["type"] != "jobState" || e["job"]["kind"] != "fetch") return true;
    const auto state = e["job"]["state"].get<std::string>();
    if (state == "queued" || state == "running") return true;
    std::lock_guard lock(m_);
    ended_[e["job"]["entryId"].get<std::string>()] = state;
    cv_.notify_all();
    return true;
  }
  // Waits until every entry's fetch has ended; throws unless each is done.
  void wait(const std::vector<std::string>& entries) {
    std::unique_lock lock(m_);
    bool all = cv_.wait_for(lock, std::chrono::minutes(10), [&] {
      return std::all_of(entries.begin(), entries.end(), [&](const std::string& id) { return ended_.contains(id); });
    });
    if (!all) throw std::runtime_error("fetch did not end");
    for (const auto& id : entries) {
      if (ended_[id] != "done") throw std::runtime_error("fetch ended " + ended_[id]);
    }
  }
  // Waits for the batch's batchDone; throws unless every job of it succeeded.
  void wait_batch(const std::string& batch_id) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::minutes(10), [&] { return batches_.contains(batch_id); })) {
      throw std::runtime_error("send did not end");
    }
    const auto& done = batches_[batch_id];
    if (done["failed"] != 0 || done["cancelled"] != 0) throw std::runtime_error("send ended " + done.dump());
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> ended_;
  std::map<std::string, Json> batches_;
};

// The program's App with sessions to `hosts` test hosts and a subscriber on the station.
struct StationBench {
  std::vector<std::unique_ptr<support::Sshd>> sshd;
  support::TempDir data{"otl-bench-data-"};
  support::TempDir remote{"otl-bench-remote-"};
  support::TempDir local{"otl-bench-local-"};
  support::AppCalls app;
  std::vector<std::string> ids;
  std::shared_ptr<JobWatch> watch = std::make_shared<JobWatch>();

  explicit StationBench(int hosts) {
    for (int i = 0; i < hosts; ++i) sshd.push_back(std::make_unique<support::Sshd>());
    bench::set_up(app, data.path() / "data");
    Bench::give(remote.path());
    for (auto& host : sshd) {
      ids.push_back(Json::parse(invoke(app, "ssh_connect", support::connect_args(*host))).get<std::string>());
    }
    invoke(app, "transfer_subscribe", {{"channel", "__CHANNEL__:1"}}, watch);
    invoke(app, "transfer_settings_set", {{"quotaBytes", 1ull << 40}});
  }

  // One fetch of `file` from each host at once, from the first add to the last done.
  double fetch_once(const fs::path& file) {
    auto t = Clock::now();
    std::vector<std::string> entries;
    for (const auto& id : ids) {
      auto added = Json::parse(invoke(app, "transfer_add_remote", {{"connectionId", id}, {"paths", {file.string()}}}));
      if (added["added"].size() != 1) throw std::runtime_error("not added: " + added.dump());
      entries.push_back(added["added"][0]["id"].get<std::string>());
    }
    watch->wait(entries);
    double s = seconds_since(t);
    // The cached copies go, so the runs do not fill the disk; the entries stay listed.
    auto snapshot = Json::parse(invoke(app, "transfer_snapshot", Json::object()));
    auto objects = fs::path(snapshot["activeDir"].get<std::string>()) / ".otl-transfer" / "objects";
    for (const auto& id : entries) fs::remove_all(objects / id);
    return s;
  }
};

// One OpenSSH download of `file` into `to` (removed afterwards), by sftp or scp; its seconds.
double openssh_get(const support::Sshd& sshd, const fs::path& file, const fs::path& to, bool scp) {
  support::TempDir dir("otl-bench-batch-");
  std::vector<std::string> argv;
  if (scp) {
    argv = {"scp", "-q", "-P", std::to_string(sshd.port())};
  } else {
    std::ofstream(dir / "batch") << "get " << file.string() << " " << to.string() << "\n";
    argv = {"sftp", "-q", "-b", (dir / "batch").string(), "-P", std::to_string(sshd.port())};
  }
  for (std::string o : {"-i", sshd.client_key().private_key.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
                        "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"}) {
    argv.push_back(o);
  }
  if (scp) {
    argv.push_back(sshd.user() + "@127.0.0.1:" + file.string());
    argv.push_back(to.string());
  } else {
    argv.push_back(sshd.user() + "@127.0.0.1");
  }
  auto t = Clock::now();
  auto r = support::run_command(argv);
  double s = seconds_since(t);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.output.substr(0, 300));
  fs::remove(to);
  return s;
}

// station-fetch: one 512 MiB fetch against the faster of sftp get and scp. station-fetch-3:
// three at once from three hosts against three parallel sftp gets. OpenSSH's figures include
// its connect and log-in, which a fetch of this size makes small. Best of three runs each.
int station_fetch(int hosts) {
  constexpr std::uint64_t kBytes = 512ull << 20;
  constexpr int kFetchRuns = 3;
  StationBench b(hosts);
  auto file = b.remote.path() / "big.bin";
  bench::write_pattern_file(file, kBytes);
  Bench::give(b.remote.path());
  double ours = 1e9;
  const auto cpu = bench::cpu_now();
  for (int i = 0; i < kFetchRuns; ++i) ours = std::min(ours, b.fetch_once(file));
  bench::report_cpu(hosts == 1 ? "station-fetch" : "station-fetch-3", cpu, kFetchRuns);
  double theirs = 1e9;
  for (int i = 0; i < kFetchRuns; ++i) {
    if (hosts == 1) {
      theirs = std::min(theirs, openssh_get(*b.sshd[0], file, b.local.path() / "copy", false));
      theirs = std::min(theirs, openssh_get(*b.sshd[0], file, b.local.path() / "copy", true));
      continue;
    }
    auto t = Clock::now();
    std::vector<std::thread> gets;
    for (int h = 0; h < hosts; ++h) {
      gets.emplace_back([&, h] {
        (void)openssh_get(*b.sshd[h], file, b.local.path() / ("copy-" + std::to_string(h)), false);
      });
    }
    for (auto& g : gets) g.join();
    theirs = std::min(theirs, seconds_since(t));
  }
  const double total = static_cast<double>(kBytes) * hosts / 1e6;
  report(hosts == 1 ? "station-fetch" : "station-fetch-3", "MB/s", total / ours, total / theirs);
  return 0;
}

// station-send: one 512 MiB cached entry sent to the host, from the plan to its batchDone,
// against the faster of sftp put and scp of the same file to the same host (their connect and
// log-in taken off). Best of three runs each.
int station_send() {
  constexpr std::uint64_t kBytes = 512ull << 20;
  constexpr int kSendRuns = 3;
  StationBench b(1);
  auto source = b.local.path() / "big.bin";
  bench::write_pattern_file(source, kBytes);
  auto added = Json::parse(invoke(b.app, "transfer_add_local_native", {{"paths", {source.string()}}}));
  if (added["added"].size() != 1) throw std::runtime_error("not added: " + added.dump());
  const std::string entry = added["added"][0]["id"];
  b.watch->wait({entry});
  auto snapshot = Json::parse(invoke(b.app, "transfer_snapshot", Json::object()));
  const auto cached = fs::path(snapshot["activeDir"].get<std::string>()) / ".otl-transfer" / "objects" / entry / "big.bin";
  const auto target = b.remote.path() / "big.bin";

  double ours = 1e9;
  for (int i = 0; i < kSendRuns; ++i) {
    fs::remove(target);
    auto t = Clock::now();
    auto plan = Json::parse(invoke(b.app, "transfer_plan_send",
                                   {{"connectionId", b.ids[0]}, {"targetDir", b.remote.path().string()}, {"entryIds", {entry}}}));
    auto batch = Json::parse(invoke(b.app, "transfer_execute_send", {{"planId", plan["planId"]}, {"decisions", Json::array()}}));
    if (batch["jobIds"].size() != 1) throw std::runtime_error("not sent: " + batch.dump());
    b.watch->wait_batch(batch["batchId"]);
    ours = std::min(ours, seconds_since(t));
    if (fs::file_size(target) != kBytes) throw std::runtime_error("the sent file has another size");
  }
  const double base = connect_base(*b.sshd[0]);
  double theirs = 1e9;
  for (int i = 0; i < kSendRuns; ++i) {
    fs::remove(target);
    theirs = std::min(theirs,
                      std::max(openssh_batch(*b.sshd[0], "put " + cached.string() + " " + target.string()) - base, 1e-6));
    fs::remove(target);
    theirs = std::min(theirs, openssh_scp(*b.sshd[0], cached.string(), b.sshd[0]->user() + "@127.0.0.1:" + target.string(), base));
  }
  fs::remove(target);
  const double total = static_cast<double>(kBytes) / 1e6;
  report("station-send", "MB/s", total / ours, total / theirs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  otl::begin_program();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string name = argc > 1 ? argv[1] : "";
  try {
    if (name == "remote-read") return remote_read();
    if (name == "remote-list") return remote_list();
    if (name == "remote-remove") return remote_remove();
    if (name == "upload-remote") return upload_remote();
    if (name == "download-remote" || name == "download-remote-rtt") return download_remote(name.c_str());
    if (name == "station-fetch") return station_fetch(1);
    if (name == "station-fetch-3") return station_fetch(3);
    if (name == "station-send") return station_send();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s remote-read|remote-list|remote-remove|upload-remote|download-remote|download-remote-rtt|station-fetch|station-fetch-3|station-send\n", argv[0]);
  return 2;
}
