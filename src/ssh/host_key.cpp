/*
 * Hashes a key blob and encodes the digest as printable text.
 */
#include "otl/ssh/host_key.hpp"

#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"

namespace otl::ssh {

std::string host_key_fingerprint(std::string_view key_blob) {
  auto digest = otl::sha256(key_blob);
  // The 32-byte digest encodes to 43 characters, 50 with the prefix.
  return "SHA256:" + otl::base64_encode_unpadded(digest);
}

}  // namespace otl::ssh
