// A test host's SFTP server with a hand on the file system at one exact moment: run as the
// instance's ForceCommand, it starts the real sftp-server and relays both directions packet by
// packet. When a RENAME that moves a file to a ".otl-bak-" backup has succeeded, and before its
// answer reaches the client, it does what the control file (its one argument) says:
//   mkdir   a directory takes the moved file's name, so neither the replace nor its rollback
//           can put a file there;
//   unlink  the upload file beside it (".otl-part-" with the same job id) is removed, so the
//           replace fails and the rollback succeeds.
// Anything else does nothing. Every other session request (exec, shell) runs as without it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr std::uint8_t kRename = 18;
constexpr std::uint8_t kStatus = 101;
constexpr std::string_view kBackup = ".otl-bak-";
constexpr std::string_view kPart = ".otl-part-";

bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t u32(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return 0;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A string field at `at`; moves `at` past it.
std::string text(const std::string& s, std::size_t& at) {
  const std::uint32_t n = u32(s, at);
  at += 4;
  if (at + n > s.size()) return {};
  std::string out = s.substr(at, n);
  at += n;
  return out;
}

// One packet: its length, then the body; empty at the end of the stream.
std::string next_packet(int fd) {
  char head[4];
  if (!read_exact(fd, head, 4)) return {};
  std::string packet(head, 4);
  const std::uint32_t n = u32(packet, 0);
  packet.resize(4 + n);
  if (n > 0 && !read_exact(fd, packet.data() + 4, n)) return {};
  return packet;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::mutex watched_m;
std::map<std::uint32_t, std::pair<std::string, std::string>> watched;  // request id -> (from, to)

void act(const std::string& control, const std::string& from, const std::string& to) {
  std::string word;
  std::ifstream(control) >> word;
  if (word == "mkdir") {
    ::mkdir(from.c_str(), 0755);
  } else if (word == "unlink") {
    const auto leaf = to.substr(to.rfind('/') + 1);
    const auto job = leaf.substr(kBackup.size());
    ::unlink((directory_of(from) + "/" + std::string(kPart) + job).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* original = std::getenv("SSH_ORIGINAL_COMMAND");
  if (!original || std::string(original) != "internal-sftp") {
    if (original) ::execl("/bin/sh", "sh", "-c", original, static_cast<char*>(nullptr));
    ::execl("/bin/sh", "sh", "-l", static_cast<char*>(nullptr));
    return 127;
  }
  const std::string control = argc > 1 ? argv[1] : "";
  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    ::close(to_server[0]);
    ::close(to_server[1]);
    ::close(from_server[0]);
    ::close(from_server[1]);
    ::execl("/usr/lib/openssh/sftp-server", "sftp-server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);

  std::thread requests([&] {
    while (true) {
      auto packet = next_packet(0);
      if (packet.empty()) break;
      if (packet.size() > 9 && static_cast<std::uint8_t>(packet[4]) == kRename) {
        std::size_t at = 9;
        auto from = text(packet, at);
        auto to = text(packet, at);
        if (to.substr(to.rfind('/') + 1).starts_with(kBackup)) {
          std::lock_guard lock(watched_m);
          watched[u32(packet, 5)] = {from, to};
        }
      }
      if (!write_all(to_server[1], packet.data(), packet.size())) break;
    }
    ::close(to_server[1]);
  });
  while (true) {
    auto packet = next_packet(from_server[0]);
    if (packet.empty()) break;
    if (packet.size() >= 13 && static_cast<std::uint8_t>(packet[4]) == kStatus) {
      std::optional<std::pair<std::string, std::string>> rename;
      {
        std::lock_guard lock(watched_m);
        if (auto it = watched.find(u32(packet, 5)); it != watched.end()) {
          rename = it->second;
          watched.erase(it);
        }
      }
      if (rename && u32(packet, 9) == 0) act(control, rename->first, rename->second);
    }
    if (!write_all(1, packet.data(), packet.size())) break;
  }
  // The server has gone: the request side may still wait on the client, so it is left to the
  // process's end.
  requests.detach();
  int status = 0;
  ::waitpid(child, &status, 0);
  ::_exit(0);
}
