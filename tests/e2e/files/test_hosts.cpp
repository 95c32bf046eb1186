// Two test hosts for the Files tab's end-to-end test: real sshd instances of the shared fixture,
// one folder the test account owns for the remote files. Prints one JSON line with the ports,
// user, password and that folder, then answers each command line with one line (it knows none);
// standard input closing stops both hosts and removes the folder, so nothing outlives the test.
#include <iostream>
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

int main() {
  try {
    otl::test::support::Sshd first;
    otl::test::support::Sshd second;
    otl::test::support::TempDir remote("otl-files-remote-");
    otl::test::support::chown_to_test_user(remote.path());
    std::cout << "{\"firstPort\":" << first.port() << ",\"secondPort\":" << second.port() << ",\"user\":\""
              << first.user() << "\",\"password\":\"" << first.password() << "\",\"remote\":\""
              << remote.path().string() << "\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "unknown" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "test hosts: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
