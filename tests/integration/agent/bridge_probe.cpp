// Serves the bridge of argv[1] until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "otl/agent/bridge_host.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto host = otl::agent::start_bridge_host(argv[1], nullptr, otl::agent::StartOptions{});
  if (!host) {
    std::cout << "failed: " << host.error() << std::endl;
    return 1;
  }
  // endl flushes; in a pipe the line would otherwise sit in the buffer while the parent waits for
  // it.
  std::cout << "ready" << std::endl;
  char c;
  // Bytes read are ignored; end of input or a read error ends the loop.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  (*host)->release();
  return 0;
}
