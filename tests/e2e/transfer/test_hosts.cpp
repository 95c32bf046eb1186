// Two test hosts for the transfer station's end-to-end test: real sshd instances of the shared
// fixture, each with a folder the test account owns. Prints one JSON line with the ports, user,
// password and the two folders, then waits; standard input closing stops both hosts and removes
// the folders, so nothing outlives the test.
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"
#include "test_host_program.hpp"

int main() {
  return otl::test::e2e::run_test_hosts([] {
    otl::test::support::Sshd alpha;
    otl::test::support::Sshd beta;
    otl::test::support::TempDir alpha_dir("otl-transfer-alpha-");
    otl::test::support::TempDir beta_dir("otl-transfer-beta-");
    otl::test::support::chown_to_test_user(alpha_dir.path());
    otl::test::support::chown_to_test_user(beta_dir.path());
    otl::test::e2e::serve({{"alphaPort", alpha.port()},
                           {"betaPort", beta.port()},
                           {"user", alpha.user()},
                           {"password", alpha.password()},
                           {"alphaDir", alpha_dir.path().string()},
                           {"betaDir", beta_dir.path().string()}});
  });
}
