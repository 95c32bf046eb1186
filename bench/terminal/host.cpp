// The test host of the terminal-channel benchmark: a real sshd whose shell prints one file of
// the given size with `cat` (its SFTP subsystem still serves SFTP). Prints one JSON line with
// the port, user, password and client key, and stops when standard input closes.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "otl/test/sshd.hpp"

namespace support = otl::test::support;

int main(int argc, char** argv) {
  try {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    support::TempDir dir("otl-bench-term-");
    ::chmod(dir.path().c_str(), 0755);
    const auto data = dir / "data.bin";
    {
      std::ofstream out(data, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
      for (long i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const auto force = dir / "force.sh";
    std::ofstream(force) << "if [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then exec /usr/lib/openssh/sftp-server; fi\n"
                         << "exec cat " << data.string() << "\n";
    support::chown_to_test_user(dir.path());
    support::SshdOptions options;
    options.extra_config.push_back("ForceCommand exec /bin/sh " + force.string());
    support::Sshd host(options);
    std::cout << "{\"port\":" << host.port() << ",\"user\":\"" << host.user() << "\",\"password\":\"" << host.password()
              << "\",\"key\":\"" << host.client_key().private_key.string() << "\",\"bytes\":" << mib * 1048576
              << "}" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "terminal bench host: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
