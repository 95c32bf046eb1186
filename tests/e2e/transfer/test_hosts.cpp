// Two test hosts for the transfer station's end-to-end test: real sshd instances of the shared
// fixture, each with a folder the test account owns. Prints one JSON line with the ports, user,
// password and the two folders, then waits; standard input closing stops both hosts and removes
// the folders, so nothing outlives the test.
#include <iostream>
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

int main() {
  try {
    otl::test::support::Sshd alpha;
    otl::test::support::Sshd beta;
    otl::test::support::TempDir alpha_dir("otl-transfer-alpha-");
    otl::test::support::TempDir beta_dir("otl-transfer-beta-");
    otl::test::support::chown_to_test_user(alpha_dir.path());
    otl::test::support::chown_to_test_user(beta_dir.path());
    std::cout << "{\"alphaPort\":" << alpha.port() << ",\"betaPort\":" << beta.port() << ",\"user\":\"" << alpha.user()
              << "\",\"password\":\"" << alpha.password() << "\",\"alphaDir\":\"" << alpha_dir.path().string()
              << "\",\"betaDir\":\"" << beta_dir.path().string() << "\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "test hosts: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
