#pragma once
// Real OpenSSH test hosts on 127.0.0.1.
//
// The test user. The suite runs as root, and root's own account must not be touched, so the
// fixture authenticates a dedicated local account, `otl-ssh-test` (kTestUser), that it creates
// when absent (useradd, home /home/otl-ssh-test, shell /bin/sh). Its password is random: made
// once per machine and kept in /var/lib/otl-test/password (root only, 0600), so parallel test
// binaries agree on it, and set with chpasswd. The account can only log in through these
// instances in practice (AllowUsers in their configuration); nothing else is changed on the
// machine. Every instance has its own directory: generated host keys, the client key pair
// whose public half is the instance's authorized_keys, its configuration and its log.
//
// Each instance is a `sshd -D` started by the fixture and stopped by its process id (with the
// per-connection children it forked); an ssh-agent likewise. Instances listen on free ports.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "otl/test/support.hpp"

namespace otl::test::support {

inline constexpr const char* kTestUser = "otl-ssh-test";

// Creates the test user when absent and answers its password. Thread- and process-safe.
const std::string& test_user_password();
// The test user's home directory.
std::filesystem::path test_user_home();
// Gives a path to the test user (so the SFTP server, running as that user, may write there).
void chown_to_test_user(const std::filesystem::path& path);

struct KeyPair {
  std::filesystem::path private_key;  // OpenSSH format, no passphrase
  std::filesystem::path public_key;
  std::string public_text;  // the .pub line
};
// ssh-keygen -t type (ed25519, rsa, ecdsa) into dir/name, with an optional passphrase.
KeyPair generate_key(const std::filesystem::path& dir, const std::string& name, const std::string& type = "ed25519",
                     const std::string& passphrase = "");

struct SshdOptions {
  std::string host_key_type = "ed25519";
  std::vector<std::string> extra_config;  // lines appended to sshd_config
};

class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const;
  const std::string& password() const;
  const KeyPair& client_key() const { return client_key_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  // "SHA256:..." of the instance's host key, as ssh-keygen -lf prints it.
  std::string host_key_fingerprint() const;
  pid_t pid() const { return pid_; }
  // The per-connection sshd processes now serving clients.
  std::vector<pid_t> session_processes() const;
  // Freezes (SIGSTOP) or thaws (SIGCONT) every per-connection process.
  void freeze_sessions();
  void thaw_sessions();
  // Kills (SIGKILL) every per-connection process and its children at once, as a server that
  // crashed; none forks a child that escapes.
  void kill_sessions();
  // Gives the running instance a new host key, which every connection from then on meets;
  // answers once the port serves it.
  void replace_host_key();
  std::string log() const;

 private:
  void write_config();
  void start();
  bool try_start();
  void stop();

  SshdOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  KeyPair client_key_;
  std::filesystem::path host_key_;
  std::vector<pid_t> frozen_;
};

// ssh-agent -D on a socket in its own directory, stopped by pid.
class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  const std::filesystem::path& socket() const { return socket_; }
  // ssh-add of a private key file.
  bool add(const std::filesystem::path& private_key);

 private:
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// A TCP listener on 127.0.0.1 that accepts connections at the kernel level and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace otl::test::support
