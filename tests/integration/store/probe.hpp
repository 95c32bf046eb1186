#pragma once
// The keyring probe (keyring_probe.cpp) run as a child on a chosen session bus.
#include <chrono>
#include <filesystem>
#include <string>

#include "child_process.hpp"

namespace otl::test {

struct ProbeAnswer {
  long ms = -1;
  std::string outcome;  // "ok ...", "none", "error <kind> <message>", or "no answer"
};

class Probe {
 public:
  Probe(const Environment& env, const std::filesystem::path& log)
      : log_(log), child_({OTL_KEYRING_PROBE}, env, log, true) {}
  ProbeAnswer call(const std::string& line) {
    child_.write_stdin(line + "\n");
    auto answer = child_.read_line(std::chrono::seconds(60));
    if (!answer) return {-1, "no answer"};
    auto space = answer->find(' ');
    return {std::stol(answer->substr(0, space)), answer->substr(space + 1)};
  }
  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path log_;
  Child child_;
};

}  // namespace otl::test
