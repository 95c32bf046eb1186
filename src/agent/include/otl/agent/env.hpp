#pragma once
// Environment variables as the agent side reads them.
#include <optional>
#include <string>

namespace otl::agent {

// The variable's value trimmed of Unicode white space at both ends. Unset, not valid UTF-8, or
// nothing left after trimming all count as unset.
std::optional<std::string> read_env_nonempty(const char* name);

}  // namespace otl::agent
