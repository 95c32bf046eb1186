// Test hosts for the terminal tab's end-to-end test: real sshd instances of the shared fixture
// whose interactive shell is bash, zsh, or the test account's own /bin/sh. The account's login
// shell is /bin/sh and stays so: each instance sets SHELL and points the login shell's ENV file
// at a one-line script that replaces an interactive /bin/sh with the instance's shell, so
// commands run through exec still see that SHELL and SFTP is untouched.
//
// Prints one JSON line with the ports, user and password, then takes commands on standard
// input: "drop <name>" ends that host's live sessions from the server side. Standard input
// closing stops every host, so nothing outlives the test.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "otl/test/sshd.hpp"
#include "test_host_program.hpp"

namespace fs = std::filesystem;
using otl::test::support::Sshd;
using otl::test::support::SshdOptions;
using otl::test::support::TempDir;

namespace {

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0644);
}

SshdOptions with_shell(const fs::path& rc, const std::string& shell) {
  SshdOptions options;
  options.extra_config.push_back("SetEnv SHELL=" + shell + " ENV=" + (rc / "enter.sh").string() +
                                 " ZDOTDIR=" + rc.string());
  return options;
}

}  // namespace

int main() {
  return otl::test::e2e::run_test_hosts([] {
    // Readable by the test account: the sshd session runs as that account.
    TempDir rc("otl-terminal-rc-");
    ::chmod(rc.path().c_str(), 0755);
    write_file(rc / "enter.sh", "case $- in *i*) exec \"$SHELL\" -l ;; esac\n");
    write_file(rc / ".zshrc", "PROMPT='%n@%m:%~%# '\n");
    std::map<std::string, std::unique_ptr<Sshd>> hosts;
    hosts["bash"] = std::make_unique<Sshd>(with_shell(rc.path(), "/bin/bash"));
    hosts["zsh"] = std::make_unique<Sshd>(with_shell(rc.path(), "/usr/bin/zsh"));
    hosts["sh"] = std::make_unique<Sshd>();
    const auto& any = *hosts["sh"];
    otl::test::e2e::serve({{"bashPort", hosts["bash"]->port()},
                           {"zshPort", hosts["zsh"]->port()},
                           {"shPort", hosts["sh"]->port()},
                           {"user", any.user()},
                           {"password", any.password()}},
                          [&](const std::string& line) -> otl::test::e2e::Reply {
                            if (line.rfind("drop ", 0) != 0 || !hosts.count(line.substr(5))) return "unknown";
                            for (pid_t pid : hosts[line.substr(5)]->session_processes()) ::kill(pid, SIGTERM);
                            return "dropped";
                          });
  });
}
