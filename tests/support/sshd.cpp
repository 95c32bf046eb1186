#include "otl/test/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace otl::test::support {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text, mode_t mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

std::string random_password() {
  std::random_device rd;
  const char* alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 24; ++i) out.push_back(alphabet[rd() % 57]);
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void require(const RunResult& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.output);
}

}  // namespace

const std::string& test_user_password() {
  static std::once_flag once;
  static std::string password;
  std::call_once(once, [] {
    fs::create_directories("/var/lib/otl-test");
    ::chmod("/var/lib/otl-test", 0700);
    int lock = ::open("/var/lib/otl-test/lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    if (!getpwnam(kTestUser)) {
      require(run_command({"/usr/sbin/useradd", "--create-home", "--shell", "/bin/sh", kTestUser}), "useradd");
    }
    fs::path file = "/var/lib/otl-test/password";
    password = trim(read_text(file));
    if (password.empty()) {
      password = random_password();
      write_text(file, password + "\n", 0600);
    }
    // Set every time (under the lock): a machine may keep the file but not the account.
    // chpasswd reads "user:password" from standard input.
    fs::path input = "/var/lib/otl-test/chpasswd.in";
    write_text(input, std::string(kTestUser) + ":" + password + "\n", 0600);
    auto r = run_command({"sh", "-c", "/usr/sbin/chpasswd < /var/lib/otl-test/chpasswd.in"});
    fs::remove(input);
    if (r.status != 0) {
      ::flock(lock, LOCK_UN);
      ::close(lock);
      throw std::runtime_error("chpasswd failed: " + r.output);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
  });
  return password;
}

fs::path test_user_home() {
  test_user_password();
  auto* pw = getpwnam(kTestUser);
  return pw ? fs::path(pw->pw_dir) : fs::path("/home") / kTestUser;
}

void chown_to_test_user(const fs::path& path) {
  test_user_password();
  if (auto* pw = getpwnam(kTestUser)) ::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

KeyPair generate_key(const fs::path& dir, const std::string& name, const std::string& type, const std::string& passphrase) {
  KeyPair k;
  k.private_key = dir / name;
  k.public_key = dir / (name + ".pub");
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "otl-test", "-f",
                                   k.private_key.string()};
  if (type == "rsa") {
    argv.push_back("-b");
    argv.push_back("3072");
  }
  require(run_command(argv), "ssh-keygen");
  k.public_text = trim(read_text(k.public_key));
  return k;
}

Sshd::Sshd(SshdOptions options) : options_(std::move(options)) {
  test_user_password();
  dir_ = std::make_unique<TempDir>("otl-sshd-");
  ::chmod(dir_->path().c_str(), 0755);
  fs::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);
  client_key_ = generate_key(dir_->path(), "id_client", "ed25519");
  write_text(dir_->path() / "authorized_keys", client_key_.public_text + "\n", 0644);
  host_key_ = dir_->path() / "host_key";
  generate_key(dir_->path(), "host_key", options_.host_key_type);
  // A port found free can be taken by a parallel test before sshd binds it; then the port
  // answers but is somebody else's. Try a few ports until our own sshd says it listens.
  std::string failures;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    write_config();
    if (try_start()) return;
    failures += log();
  }
  throw std::runtime_error("sshd did not start: " + failures);
}

Sshd::~Sshd() { stop(); }

const std::string& Sshd::user() const {
  static const std::string u = kTestUser;
  return u;
}

const std::string& Sshd::password() const { return test_user_password(); }

namespace {

// The keyword of a configuration line, lower-cased ("" for a blank line or a comment).
std::string keyword_of(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word.empty() || word[0] == '#') return "";
  for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return word;
}

}  // namespace

void Sshd::write_config() {
  const std::vector<std::string> defaults = {
      "Port " + std::to_string(port_),
      "ListenAddress 127.0.0.1",
      "HostKey " + host_key_.string(),
      "PidFile " + (dir_->path() / "sshd.pid").string(),
      "UsePAM no",
      "StrictModes no",
      "PasswordAuthentication yes",
      "PubkeyAuthentication yes",
      "KbdInteractiveAuthentication no",
      "AuthorizedKeysFile " + (dir_->path() / "authorized_keys").string(),
      std::string("AllowUsers ") + kTestUser,
      "PermitRootLogin no",
      "AllowTcpForwarding yes",
      "AllowStreamLocalForwarding yes",
      "PermitTTY yes",
      "MaxStartups 200",
      "MaxSessions 200",
      "LoginGraceTime 60",
      "Subsystem sftp internal-sftp",
      "LogLevel VERBOSE",
  };
  // sshd keeps a keyword's first value (and refuses some twice), so a keyword the test sets
  // replaces the default instead of following it. Match blocks run to the end of the file and
  // so go last.
  std::vector<std::string> global;
  std::vector<std::string> matches;
  std::set<std::string> set_by_test;
  for (const auto& line : options_.extra_config) {
    if (!matches.empty() || keyword_of(line) == "match") {
      matches.push_back(line);
      continue;
    }
    global.push_back(line);
    set_by_test.insert(keyword_of(line));
  }
  std::ostringstream c;
  for (const auto& line : global) c << line << "\n";
  for (const auto& line : defaults) {
    if (!set_by_test.contains(keyword_of(line))) c << line << "\n";
  }
  for (const auto& line : matches) c << line << "\n";
  write_text(dir_->path() / "sshd_config", c.str(), 0644);
}

bool Sshd::try_start() {
  std::error_code ec;
  fs::remove(dir_->path() / "sshd.log", ec);
  pid_ = spawn_process({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_->path() / "sshd_config").string()},
                       dir_->path() / "sshd.log");
  if (pid_ < 0) return false;
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: most likely the bind failed
      pid_ = -1;
      return false;
    }
    // Listening, and what answers on the port is an SSH server (ours: nobody else can hold
    // the port while it listens).
    if (log().find(listening) != std::string::npos &&
        first_line_from_port(port_, std::chrono::seconds(2)).rfind("SSH-2.0-", 0) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

void Sshd::start() {
  if (!try_start()) throw std::runtime_error("sshd did not start: " + log());
}

void Sshd::stop() {
  if (pid_ <= 0) return;
  thaw_sessions();
  auto children = child_processes(pid_);
  stop_process(pid_);
  for (pid_t c : children) stop_process(c, std::chrono::milliseconds(500));
  pid_ = -1;
}

std::vector<pid_t> Sshd::session_processes() const { return pid_ > 0 ? child_processes(pid_) : std::vector<pid_t>{}; }

namespace {

// Waits (bounded) until the process is stopped or gone, so that it forks nothing more.
void wait_stopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return;
    const char state = line[close + 2];
    if (state == 'T' || state == 't' || state == 'Z' || state == 'X') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A connection's monitor forks its post-authentication child just after the client has heard
// that it logged in. A child forked after the processes were counted would escape a freeze or a
// kill, so each process is stopped, and seen stopped, before its children are counted.
std::vector<pid_t> stop_session_tree(std::vector<pid_t> next) {
  std::vector<pid_t> stopped;
  while (!next.empty()) {
    std::vector<pid_t> children;
    for (pid_t p : next) {
      ::kill(p, SIGSTOP);
      wait_stopped(p);
      stopped.push_back(p);
      for (pid_t c : child_processes(p)) children.push_back(c);
    }
    next = std::move(children);
  }
  return stopped;
}

}  // namespace

void Sshd::freeze_sessions() {
  for (pid_t p : stop_session_tree(session_processes())) frozen_.push_back(p);
}

void Sshd::kill_sessions() {
  for (pid_t p : stop_session_tree(session_processes())) ::kill(p, SIGKILL);
  frozen_.clear();
}

void Sshd::thaw_sessions() {
  for (pid_t p : frozen_) ::kill(p, SIGCONT);
  frozen_.clear();
}

void Sshd::replace_host_key() {
  // sshd re-executes itself for every connection it accepts and reads its host key then, so a
  // key file replaced in place is what the next connection meets, while the listener keeps the
  // port (a stop and a new start would leave the port free for a parallel test to take).
  const auto next = dir_->path() / "host_key.next";
  auto key = generate_key(dir_->path(), "host_key.next", options_.host_key_type);
  fs::rename(next, host_key_);
  fs::rename(next.string() + ".pub", host_key_.string() + ".pub");
  // The key the port now serves, as ssh-keyscan sees it ("host type base64" lines).
  std::istringstream want(key.public_text);
  std::string type, blob;
  want >> type >> blob;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen;
  while (std::chrono::steady_clock::now() < until) {
    auto r = run_command({"ssh-keyscan", "-T", "5", "-t", options_.host_key_type, "-p", std::to_string(port_),
                          "127.0.0.1"});
    seen = r.output;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string host, t, b;
      if (words >> host >> t >> b && host[0] != '#' && t == type && b == blob) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("sshd on port " + std::to_string(port_) + " does not serve its new host key: " + seen);
}

std::string Sshd::host_key_fingerprint() const {
  auto r = run_command({"ssh-keygen", "-l", "-E", "sha256", "-f", host_key_.string() + ".pub"});
  std::istringstream in(r.output);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

std::string Sshd::log() const { return read_text(dir_->path() / "sshd.log"); }

SshAgent::SshAgent() {
  dir_ = std::make_unique<TempDir>("otl-agent-");
  socket_ = dir_->path() / "agent.sock";
  pid_ = spawn_process({"ssh-agent", "-D", "-a", socket_.string()}, dir_->path() / "agent.log");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(socket_) && std::chrono::steady_clock::now() < until) {
    ::usleep(20000);
  }
  if (!fs::exists(socket_)) throw std::runtime_error("ssh-agent did not start");
}

SshAgent::~SshAgent() { stop_process(pid_); }

bool SshAgent::add(const fs::path& private_key) {
  return run_command({"ssh-add", private_key.string()}, {{"SSH_AUTH_SOCK", socket_.string()}}).status == 0;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace otl::test::support
