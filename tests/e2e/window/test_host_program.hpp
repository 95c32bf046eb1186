// The shape every end-to-end test's host program shares: it starts its real sshd hosts, prints
// one JSON line that tells the test where they are, answers each command line on standard input
// with at most one line, and ends when standard input closes, so nothing outlives the test.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "otl/platform/keyring.hpp"
#include "otl/session/host_key_pin.hpp"

namespace otl::test::e2e {

using Reply = std::optional<std::string>;
// A command line's answer: a line to print, or nothing.
using Commands = std::function<Reply(const std::string& line)>;

inline Reply ignore_commands(const std::string&) { return std::nullopt; }
inline Reply unknown_command(const std::string&) { return "unknown"; }

// A host takes a free port and a fresh host key, while the run's keyring keeps the pin of every
// host an earlier test's program connected to: a pin left on this port would refuse the new
// key as changed. So the pins of the ports announced ("port", "...Port") go first.
inline void forget_host_key_pins(const nlohmann::ordered_json& where) {
  for (const auto& item : where.items()) {
    const std::string& key = item.key();
    const auto& value = item.value();
    if (!value.is_number_integer() || (key != "port" && !key.ends_with("Port"))) continue;
    auto account = otl::session::host_key_pin_account("127.0.0.1", value.get<std::uint16_t>());
    if (account) (void)otl::platform::keyring().remove(otl::session::kHostKeyService, *account);
  }
}

// Prints `where` as one line, then serves `commands` until standard input closes.
inline void serve(const nlohmann::ordered_json& where, const Commands& commands = ignore_commands) {
  forget_host_key_pins(where);
  std::cout << where.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (auto reply = commands(line)) std::cout << *reply << std::endl;
  }
}

// Runs `body` (which starts the hosts and calls `serve`); a host that fails to start is named on
// standard error and ends the program with status 1.
template <class Body>
int run_test_hosts(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::cerr << "test hosts: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace otl::test::e2e
