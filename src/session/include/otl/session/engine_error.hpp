#pragma once
// The codes of the engine's failure kinds. The engine answers a typed kind; the sessions layer
// and the subsystems above it write it into their texts with this one table, never by reading
// the engine's words.
#include <string_view>

#include "otl/ssh/expected.hpp"

namespace otl::session {

// The command error code a kind has of its own (ETIMEDOUT, cancelled, host_key, sftp), or
// `otherwise` for the kinds that only say the step failed (failed, closed, refused, denied,
// protocol): those take the code of the subsystem whose step it was.
std::string_view code_of(ssh::ErrorKind kind, std::string_view otherwise = "internal");

}  // namespace otl::session
