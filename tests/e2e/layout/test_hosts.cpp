// The test host of the layout check: one real sshd of the shared fixture and a
// folder the test account owns for the remote files. Prints one JSON line with the port, user,
// password and that folder, then waits; standard input closing stops the host and removes the
// folder, so nothing outlives the test.
#include <iostream>
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

int main() {
  try {
    otl::test::support::Sshd host;
    otl::test::support::TempDir remote("otl-layout-remote-");
    otl::test::support::chown_to_test_user(remote.path());
    std::cout << "{\"port\":" << host.port() << ",\"user\":\"" << host.user() << "\",\"password\":\"" << host.password()
              << "\",\"remote\":\"" << remote.path().string() << "\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "test host: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
