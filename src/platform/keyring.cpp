#include <mutex>
#include <vector>

#include "keyring_secret_service.hpp"
#include "otl/platform/keyring.hpp"

namespace otl::platform {
namespace {

struct Installed {
  std::mutex m;
  std::shared_ptr<Keyring> current;
  // A replaced keyring may still be in use by a caller holding the reference keyring()
  // returned; keep it alive for the life of the process (tests install only a few).
  std::vector<std::shared_ptr<Keyring>> retired;
};

Installed& installed() {
  static Installed* slot = new Installed;  // never destroyed: callers may run during exit
  return *slot;
}

}  // namespace

Keyring& keyring() {
  auto& slot = installed();
  std::lock_guard lock(slot.m);
  if (!slot.current) slot.current = secret_service_keyring();
  return *slot.current;
}

void set_keyring_for_testing(std::shared_ptr<Keyring> replacement) {
  auto& slot = installed();
  std::lock_guard lock(slot.m);
  if (slot.current) slot.retired.push_back(std::move(slot.current));
  slot.current = replacement ? std::move(replacement) : secret_service_keyring();
}

}  // namespace otl::platform
