// Two test hosts for the sidebar's end-to-end test: a jump host and a target, real sshd
// instances of the shared fixture. Prints one JSON line with their ports, user and password,
// then takes commands on standard input: "drop" ends the target's live sessions from the
// server side. Standard input closing stops both hosts, so nothing outlives the test.
#include <signal.h>

#include <iostream>
#include <string>

#include "otl/test/sshd.hpp"

int main() {
  try {
    otl::test::support::Sshd hop;
    otl::test::support::Sshd target;
    std::cout << "{\"hopPort\":" << hop.port() << ",\"targetPort\":" << target.port() << ",\"user\":\"" << target.user()
              << "\",\"password\":\"" << target.password() << "\"}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "drop") {
        for (pid_t pid : target.session_processes()) ::kill(pid, SIGTERM);
        std::cout << "dropped" << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "test hosts: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
