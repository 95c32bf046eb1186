#pragma once
// Named user credentials: store, delete and test a secret of the user service by name, never
// reading one back. The bodies block on the keyring (see secret_store.hpp).
#include <cstddef>
#include <string>
#include <string_view>

#include "otl/core/error.hpp"
#include "otl/core/result.hpp"

namespace otl::store {

// The trimmed name (letter case kept), or the error text. Names the system keeps for itself
// (host-key pins, saved connections' secrets) are refused.
Result<std::string> check_secret_name(std::string_view name);

// Each answers its result or a failure coded "credential".
Result<std::nullptr_t> credential_set(std::string_view name, std::string_view value);
Result<std::nullptr_t> credential_delete(std::string_view name);
Result<bool> credential_exists(std::string_view name);

}  // namespace otl::store
