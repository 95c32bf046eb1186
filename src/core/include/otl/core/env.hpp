#pragma once
// Environment variables as every program reads them: trimmed, a blank value unset.
#include <optional>
#include <string>

namespace otl {

// The variable's value trimmed of Unicode white space at both ends. Unset, not valid UTF-8, or
// nothing left after trimming all count as unset.
std::optional<std::string> read_env_nonempty(const char* name);

}  // namespace otl
