#pragma once
// The approval commands' reading of their failure texts.
#include <string_view>

#include "otl/core/error.hpp"

namespace otl::app {

// "EINVAL: m" and "validation: m" become {validation, m}; "ENOENT: m" and "not_found: m"
// {not_found, m}; any other text stays whole as the message, coded not_found when it mentions
// ENOENT anywhere and internal otherwise.
AppError approval_error_code(std::string_view text);

}  // namespace otl::app
