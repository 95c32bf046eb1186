// Two test hosts for the sidebar's end-to-end test: a jump host and a target, real sshd
// instances of the shared fixture. Prints one JSON line with their ports, user and password,
// then takes commands on standard input: "drop" ends the target's live sessions from the
// server side. Standard input closing stops both hosts, so nothing outlives the test.
#include <signal.h>

#include <string>

#include "otl/test/sshd.hpp"
#include "test_host_program.hpp"

int main() {
  return otl::test::e2e::run_test_hosts([] {
    otl::test::support::Sshd hop;
    otl::test::support::Sshd target;
    otl::test::e2e::serve({{"hopPort", hop.port()},
                           {"targetPort", target.port()},
                           {"user", target.user()},
                           {"password", target.password()}},
                          [&](const std::string& line) -> otl::test::e2e::Reply {
                            if (line != "drop") return std::nullopt;
                            for (pid_t pid : target.session_processes()) ::kill(pid, SIGTERM);
                            return "dropped";
                          });
  });
}
