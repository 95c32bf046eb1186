// The test host of the ports view's end-to-end test: one real sshd of the shared fixture. Prints
// one JSON line with its port, user and password, then runs until standard input closes, so
// nothing outlives the test.
#include <string>

#include "otl/test/sshd.hpp"
#include "test_host_program.hpp"

int main() {
  return otl::test::e2e::run_test_hosts([] {
    otl::test::support::Sshd host;
    otl::test::e2e::serve({{"port", host.port()}, {"user", host.user()}, {"password", host.password()}});
  });
}
