// The test host of the agents tab's end-to-end test: one real sshd of the shared fixture whose
// sessions find stand-in `pi` and `codex` programs first on their PATH. Both read the prompt
// (pi from its last argument, codex from standard input) as a small script of words:
// "say WORD" prints the word, "lines N" prints N numbered lines at once, "tick N" prints one
// line a second N times, "exit N" ends with that status; other words are ignored. `codex login
// status` succeeds. Prints one JSON line with the port, user and client key, then runs until
// standard input closes, so nothing outlives the test.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "otl/test/sshd.hpp"
#include "test_host_program.hpp"

namespace support = otl::test::support;

namespace {

const char* kAgentBody = R"(set -f
name=$(basename "$0")
if [ "$name" = codex ]; then
  if [ "$1" = login ]; then echo "Logged in"; exit 0; fi
  prompt=$(cat)
else
  for word in "$@"; do prompt=$word; done
fi
echo "$name started"
set -- $prompt
while [ $# -gt 0 ]; do
  case "$1" in
    say) echo "$2"; shift 2 ;;
    lines) i=1; while [ "$i" -le "$2" ]; do echo "line $i of $2"; i=$((i + 1)); done; shift 2 ;;
    tick) i=1; while [ "$i" -le "$2" ]; do echo "tick $i"; sleep 1; i=$((i + 1)); done; shift 2 ;;
    exit) echo "$name exits with $2"; exit "$2" ;;
    *) shift ;;
  esac
done
echo "$name done"
)";

void add_program(const support::TempDir& dir, const std::string& name) {
  const auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\n" << kAgentBody;
  ::chmod(path.c_str(), 0755);
  support::chown_to_test_user(path);
}

}  // namespace

int main() {
  return otl::test::e2e::run_test_hosts([] {
    support::TempDir bin("otl-agents-bin-");
    ::chmod(bin.path().c_str(), 0755);
    add_program(bin, "pi");
    add_program(bin, "codex");
    support::Sshd host(support::SshdOptions{"ed25519", {"SetEnv PATH=" + bin.path().string() + ":/usr/bin:/bin"}});
    otl::test::e2e::serve(
        {{"port", host.port()}, {"user", host.user()}, {"key", host.client_key().private_key.string()}});
  });
}
