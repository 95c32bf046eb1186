// Private-key text over arbitrary bytes: the cipher name of an openssh-key-v1 container, or
// one of its two refusals, never a crash. The same bytes armoured as a container body must give
// the cipher the container's first string names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "otl/core/text.hpp"
#include "otl/ssh/key_text.hpp"
#include "otl/ssh/wire.hpp"

using namespace otl::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cipher = openssh_key_cipher(text);
  if (!cipher && cipher.error().kind != ErrorKind::protocol) std::abort();

  std::string armoured = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + otl::base64_encode(text) +
                         "\n-----END OPENSSH PRIVATE KEY-----\n";
  auto inner = openssh_key_cipher(armoured);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  std::string_view expected;
  bool readable = false;
  if (text.starts_with(kMagic)) {
    wire::Reader r{text.substr(kMagic.size())};
    expected = r.string();
    readable = !r.bad;
  }
  if (bool(inner) != readable) std::abort();
  if (inner && *inner != expected) std::abort();
  return 0;
}
