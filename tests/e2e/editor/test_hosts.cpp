// The test host of the editor's end-to-end test: one real sshd of the shared fixture and a work
// folder the test account owns, where the test writes the files it opens over SFTP. Prints one
// JSON line with the port, user, password and folder, then takes commands on standard input:
// "freeze" stops the live SFTP sessions (so a write hangs in flight), "thaw" lets them go on;
// each is answered with "ok", any other line with "unknown". Standard input closing stops the
// host and removes the folder, so nothing outlives the test.
#include <iostream>
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

int main() {
  try {
    otl::test::support::TempDir work("otl-editor-host-");
    otl::test::support::chown_to_test_user(work.path());
    otl::test::support::Sshd host;
    std::cout << "{\"port\":" << host.port() << ",\"user\":\"" << host.user() << "\",\"password\":\"" << host.password()
              << "\",\"dir\":\"" << work.path().string() << "\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "freeze") host.freeze_sessions();
      else if (line == "thaw") host.thaw_sessions();
      std::cout << (line == "freeze" || line == "thaw" ? "ok" : "unknown") << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "test hosts: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
