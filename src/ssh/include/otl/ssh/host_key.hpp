#pragma once
// The engine's part of host-key checking: the fingerprint of a server key. Whether a key is
// accepted is the connection handler's answer (ConnectionHandler::check_host_key); the pin
// policy behind it lives with the sessions layer.
#include <string>
#include <string_view>

namespace otl::ssh {

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key blob (what `ssh-keygen -lf`
// prints): always 50 characters.
std::string host_key_fingerprint(std::string_view key_blob);

}  // namespace otl::ssh
