// The test host of the editor's end-to-end test: one real sshd of the shared fixture and a work
// folder the test account owns, where the test writes the files it opens over SFTP. Prints one
// JSON line with the port, user, password and folder, then takes commands on standard input:
// "freeze" stops the live SFTP sessions (so a write hangs in flight), "thaw" lets them go on;
// each is answered with "ok", any other line with "unknown". Standard input closing stops the
// host and removes the folder, so nothing outlives the test.
#include <string>

#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"
#include "test_host_program.hpp"

int main() {
  return otl::test::e2e::run_test_hosts([] {
    otl::test::support::TempDir work("otl-editor-host-");
    otl::test::support::chown_to_test_user(work.path());
    otl::test::support::Sshd host;
    otl::test::e2e::serve(
        {{"port", host.port()}, {"user", host.user()}, {"password", host.password()}, {"dir", work.path().string()}},
        [&](const std::string& line) -> otl::test::e2e::Reply {
          if (line == "freeze") host.freeze_sessions();
          else if (line == "thaw") host.thaw_sessions();
          else return "unknown";
          return "ok";
        });
  });
}
