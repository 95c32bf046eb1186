// A process of its own for the keyring tests that need another session bus: it reads one
// operation a line from stdin and answers one line "<milliseconds> <outcome>" on stdout.
//   find|remove SERVICE ACCOUNT          keyring layer
//   add|modify SERVICE ACCOUNT VALUE
//   read SERVICE ACCOUNT DIR             secret store (DIR "-": none of its own)
//   write SERVICE ACCOUNT DIR VALUE
//   writen SERVICE ACCOUNT DIR N         a value of N 'x' characters
//   masterkey
// In values, "\n" stands for a line feed.
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "otl/platform/keyring.hpp"
#include "otl/store/secret_store.hpp"

namespace {

const char* kind_name(otl::platform::KeyringError::Kind k) {
  using K = otl::platform::KeyringError::Kind;
  switch (k) {
    case K::not_found: return "not_found";
    case K::duplicate: return "duplicate";
    case K::locked: return "locked";
    case K::unavailable: return "unavailable";
    case K::too_large: return "too_large";
    case K::failed: return "failed";
  }
  return "?";
}

template <class T>
std::string keyring_outcome(const otl::platform::KeyringResult<T>& r) {
  if (!r.ok()) return std::string("error ") + kind_name(r.error->kind) + " " + r.error->message;
  if constexpr (std::is_same_v<T, std::string>) return "ok " + *r.value;
  return "ok";
}

otl::Result<otl::store::SecretEntry> entry_for(const std::string& service, const std::string& account,
                                               const std::string& dir) {
  auto entry = otl::store::open_secret_entry(service, account);
  if (entry && dir != "-") entry->overflow_dir = dir;
  return entry;
}

// The rest of the line, with "\n" standing for a line feed.
std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out;
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string op, service, account, dir;
  in >> op;
  auto& keyring = otl::platform::keyring();
  if (op == "masterkey") {
    auto key = otl::store::load_overflow_master_key();
    return key ? "ok" : "error store " + key.error();
  }
  in >> service >> account;
  if (op == "find") return keyring_outcome(keyring.find(service, account));
  if (op == "remove") return keyring_outcome(keyring.remove(service, account));
  if (op == "add") return keyring_outcome(keyring.add(service, account, rest_of(in)));
  if (op == "modify") return keyring_outcome(keyring.modify(service, account, rest_of(in)));
  in >> dir;
  auto entry = entry_for(service, account, dir);
  if (!entry) return "error store " + entry.error();
  if (op == "read") {
    auto r = otl::store::read_secret(*entry);
    if (!r) return "error store " + r.error();
    return r->has_value() ? "ok " + **r : "none";
  }
  if (op == "write" || op == "writen") {
    std::string value = rest_of(in);
    if (op == "writen") value = std::string(std::stoul(value), 'x');
    auto r = otl::store::write_secret(*entry, value);
    return r ? "ok" : "error store " + r.error();
  }
  return "error usage unknown operation";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto start = std::chrono::steady_clock::now();
    std::string outcome = run(line);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << ms << " " << outcome << std::endl;
  }
  return 0;
}
