#pragma once
// Reading OpenSSH private-key text as far as the engine needs before libssh decodes it: the
// openssh-key-v1 container's cipher name. A pure function over the text, never a crash.
#include <string>
#include <string_view>

#include "otl/ssh/expected.hpp"

namespace otl::ssh {

// The cipher named in the openssh-key-v1 container ("none" when not encrypted). ErrorKind::
// protocol "not an OpenSSH private key (openssh-key-v1)" without the armour lines,
// "malformed openssh-key-v1 container" when what they hold does not decode.
Expected<std::string> openssh_key_cipher(std::string_view text);

}  // namespace otl::ssh
