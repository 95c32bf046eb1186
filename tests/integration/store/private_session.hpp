#pragma once
// A session bus of a test's own (no service activation) and, when started, a gnome-keyring on
// it with its own home: for the keyring's failure modes (locked, frozen, gone, absent), which
// must not disturb the keyring other tests share.
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"

namespace otl::test {

class PrivateSession {
 public:
  PrivateSession();
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Environment for a process on this bus, with the session's own home and XDG directories.
  Environment environment() const;

  // Starts an unlocked keyring (again, after stop_keyring, with the same files and password).
  void start_keyring();
  void stop_keyring();
  void freeze_keyring();  // SIGSTOP: the service still owns its name but never answers
  void thaw_keyring();
  void lock_keyring();    // locks the default collection through the service itself

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::string password_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
};

}  // namespace otl::test
