// The test host of the layout check: one real sshd of the shared fixture and a
// folder the test account owns for the remote files. Prints one JSON line with the port, user,
// password and that folder, then waits; standard input closing stops the host and removes the
// folder, so nothing outlives the test.
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"
#include "test_host_program.hpp"

int main() {
  return otl::test::e2e::run_test_hosts([] {
    otl::test::support::Sshd host;
    otl::test::support::TempDir remote("otl-layout-remote-");
    otl::test::support::chown_to_test_user(remote.path());
    otl::test::e2e::serve({{"port", host.port()},
                           {"user", host.user()},
                           {"password", host.password()},
                           {"remote", remote.path().string()}});
  });
}
