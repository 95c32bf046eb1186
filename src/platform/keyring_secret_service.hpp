#pragma once
// The Secret Service keyring (libsecret); private to the platform library.
#include <memory>

#include "otl/platform/keyring.hpp"

namespace otl::platform {

// The one process-wide instance (it shares libsecret's connection to the service).
std::shared_ptr<Keyring> secret_service_keyring();

}  // namespace otl::platform
