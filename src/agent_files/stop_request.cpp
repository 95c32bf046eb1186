// The stop request: the daemon is asked to stop through its stop file, never through the
// bridge or a signal.
#include "otl/agent_files/stop_request.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/json.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {
namespace fs = std::filesystem;

namespace {

// Covers the whole connection attempt, including polls restarted after a signal.
constexpr std::chrono::milliseconds kConnectLimit{400};
constexpr std::chrono::seconds kStopWait{15};
constexpr std::chrono::milliseconds kPassPause{50};
// Counts failures in a row, as a successful write resets the counter. With the pause between
// passes, ten of them take about half a second.
constexpr int kMaxWriteFailures = 10;

// One connection attempt within the limit; closed at once, nothing sent.
bool connects(const SocketAddress& address) {
  // The socket is non-blocking so that connect returns at once and the time limit can be kept by
  // poll.
  int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    for (;;) {
      // The remaining time is worked out from a fixed deadline, so repeated interruptions cannot
      // extend the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 1) {
        // A writable socket only shows that the attempt has ended. SO_ERROR tells whether it
        // succeeded.
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

// A descriptor that cannot be parsed counts as dead, like one whose address does not answer.
bool descriptor_is_live(const std::string& bytes) {
  auto address = parse_address_only(bytes);
  if (!address) return false;
  // Only a loopback address is tried; anything else counts as dead.
  auto parsed = parse_socket_address(trim_unicode(*address));
  if (!parsed || !require_loopback_address(*parsed)) return false;
  return connects(*parsed);
}

// True when a bridge host holds the directory's lock. A missing or unopenable lock file
// counts as free.
bool bridge_lock_held(const fs::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = false;
  // Taking the lock without waiting is the test: EWOULDBLOCK means another holder has it, and
  // other errors count as free. A lock gained here is given back at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return held;
}

bool exists_in_any_form(const fs::path& path) {
  std::error_code ec;
  // The status of the link itself is read, so a dangling symbolic link still counts as present.
  auto st = fs::symlink_status(path, ec);
  if (ec) return false;  // cannot be examined: counts as gone
  return st.type() != fs::file_type::not_found;
}

// Removes a path; a missing one is fine.
Result<void> remove_stale(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
  return err("a stale agent endpoint was found but " + path.string() + " could not be removed: " + errno_text(errno));
}

Result<void> write_stop_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(errno_text(errno));
  static constexpr std::string_view kContent = "stop\n";
  ssize_t n = ::write(fd, kContent.data(), kContent.size());
  // Saved before close, which may change errno.
  int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(kContent.size())) return err(errno_text(n < 0 ? e : EIO));
  return ok();
}

Result<void> report(std::ostream& sink, const std::string& line) {
  // Cleared first so that an older error is not blamed on this write. A stream need not set errno
  // when it fails, hence the EIO fallback below.
  errno = 0;
  sink << line << '\n';
  sink.flush();
  if (!sink) {
    int e = errno;
    sink.clear();
    return err("could not write output: " + errno_text(e ? e : EIO));
  }
  return ok();
}

}  // namespace

// Other members are ignored, so the descriptor may carry more fields. A repeated address is an
// error, since picking one of the two would be a guess.
Result<std::string> parse_address_only(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return err(doc.error());
  if (doc->kind != json::Node::Kind::object) return err("the descriptor is not an object");
  const json::Node* address = nullptr;
  for (const auto& m : doc->members) {
    if (m.first != "address") continue;
    if (address) return err("`address` is given twice");
    address = &m.second;
  }
  if (!address) return err("`address` is missing");
  if (address->kind != json::Node::Kind::string) return err("`address` is not text");
  return address->string;
}

// Removes the files of a dead endpoint at once; otherwise it asks by stop file and waits until
// both the endpoint and the token are gone. Success is reported to sink, failure through the
// result.
Result<void> request_daemon_stop(const fs::path& data_dir, std::ostream& sink) {
  const std::string name(kDaemonProgramName);
  const fs::path agent_dir = data_dir / "agent";
  const fs::path endpoint = agent_dir / "endpoint.json";
  const fs::path token = agent_dir / "token";
  const fs::path stop_file = agent_dir / "otld.stop";

  std::error_code ec;
  if (!fs::is_regular_file(endpoint, ec)) {
    return report(sink, name + ": not running (no endpoint at " + endpoint.string() + ")");
  }

  ReadFileError read_error;
  auto first = read_file(endpoint, &read_error);
  // When the endpoint cannot be read, or its address answers, control goes straight to the stop
  // request below.
  if (first && !descriptor_is_live(*first)) {
    // The second read guards against a host that published a new descriptor during the connection
    // attempt: changed bytes mean the files are not stale.
    auto second = read_file(endpoint, &read_error);
    // The connect is only a guess under load; a held lock means a host serves the directory.
    if (second && *second == *first && !bridge_lock_held(agent_dir / "bridge.lock")) {
      OTL_TRY(remove_stale(endpoint));
      OTL_TRY(remove_stale(token));
      OTL_TRY(remove_stale(stop_file));
      return report(sink, name + ": not running (stale descriptor removed)");
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  int failures = 0;
  std::string last_failure;
  for (;;) {
    // Written again on each pass, so a request that was removed in the meantime is renewed.
    auto written = write_stop_file(stop_file);
    if (written) {
      failures = 0;
      last_failure.clear();
    } else {
      ++failures;
      last_failure = "could not write the stop request " + stop_file.string() + ": " + written.error();
      // Repeated write failures end the wait only while something is still published. Once both
      // files are gone, the stop counts as done whether or not the request was written.
      if (failures >= kMaxWriteFailures && (exists_in_any_form(endpoint) || exists_in_any_form(token))) {
        return err(last_failure);
      }
    }
    // Tested before the deadline, so a stop seen on the last pass is still a success.
    if (!exists_in_any_form(endpoint) && !exists_in_any_form(token)) {
      std::error_code ignored;
      // The request has served its purpose; failing to remove it does not change the result.
      fs::remove(stop_file, ignored);
      return report(sink, name + ": stopped");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return err("did not stop within " + std::to_string(kStopWait.count()) + "s: " + endpoint.string() +
                 " is still published. Another host (the Ostrel app?) may serve this endpoint, or the daemon is "
                 "unresponsive; quit that host, or remove the file once nothing serves it" +
                 (failures > 0 ? " (" + last_failure + ")" : std::string()));
    }
    std::this_thread::sleep_for(kPassPause);
  }
}

}  // namespace otl::agent
