#pragma once
// Named user credentials: store, delete and test a secret of the user service by name, never
// reading one back. The bodies block on the keyring (see secret_store.hpp).
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "otl/core/error.hpp"
#include "otl/core/result.hpp"

namespace otl::store {

// The trimmed name (letter case kept), or the error text. Names the system keeps for itself
// (host-key pins, saved connections' secrets) are refused.
Result<std::string> check_secret_name(std::string_view name);

// Each answers its result or the command error value (code "credential").
std::variant<std::nullptr_t, AppError> credential_set(std::string_view name, std::string_view value);
std::variant<std::nullptr_t, AppError> credential_delete(std::string_view name);
std::variant<bool, AppError> credential_exists(std::string_view name);

}  // namespace otl::store
