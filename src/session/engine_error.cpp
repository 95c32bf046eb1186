/*
 * Turns an engine failure kind into a command error code; the switch has no default label, so a
 * kind not listed gets the caller's code and compilers can warn about it.
 */
#include "otl/session/engine_error.hpp"

namespace otl::session {

std::string_view code_of(ssh::ErrorKind kind, std::string_view otherwise) {
  switch (kind) {
    case ssh::ErrorKind::timeout: return "ETIMEDOUT";
    case ssh::ErrorKind::cancelled: return "cancelled";
    case ssh::ErrorKind::host_key: return "host_key";
    case ssh::ErrorKind::sftp: return "sftp";
    case ssh::ErrorKind::failed:
    case ssh::ErrorKind::closed:
    case ssh::ErrorKind::refused:
    case ssh::ErrorKind::denied:
    case ssh::ErrorKind::protocol: break;
  }
  return otherwise;
}

}  // namespace otl::session
