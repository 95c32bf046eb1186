// Two test hosts for the Files tab's end-to-end test: real sshd instances of the shared fixture,
// one folder the test account owns for the remote files. Prints one JSON line with the ports,
// user, password and that folder, then answers each command line with one line (it knows none);
// standard input closing stops both hosts and removes the folder, so nothing outlives the test.
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"
#include "test_host_program.hpp"

int main() {
  return otl::test::e2e::run_test_hosts([] {
    otl::test::support::Sshd first;
    otl::test::support::Sshd second;
    otl::test::support::TempDir remote("otl-files-remote-");
    otl::test::support::chown_to_test_user(remote.path());
    otl::test::e2e::serve({{"firstPort", first.port()},
                           {"secondPort", second.port()},
                           {"user", first.user()},
                           {"password", first.password()},
                           {"remote", remote.path().string()}},
                          otl::test::e2e::unknown_command);
  });
}
