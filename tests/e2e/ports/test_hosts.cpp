// The test host of the ports view's end-to-end test: one real sshd of the shared fixture. Prints
// one JSON line with its port, user and password, then runs until standard input closes, so
// nothing outlives the test.
#include <iostream>
#include <string>

#include "otl/test/sshd.hpp"

int main() {
  try {
    otl::test::support::Sshd host;
    std::cout << "{\"port\":" << host.port() << ",\"user\":\"" << host.user() << "\",\"password\":\"" << host.password()
              << "\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "test host: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
