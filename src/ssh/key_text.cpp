#include "otl/ssh/key_text.hpp"

#include "otl/core/text.hpp"
#include "otl/ssh/wire.hpp"

namespace otl::ssh {

Expected<std::string> openssh_key_cipher(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  auto begin = text.find(kBegin);
  auto end = begin == std::string_view::npos ? begin : text.find(kEnd, begin + kBegin.size());
  if (end == std::string_view::npos) return make_error(ErrorKind::protocol, "not an OpenSSH private key (openssh-key-v1)");
  std::string body;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  const Error malformed = make_error(ErrorKind::protocol, "malformed openssh-key-v1 container");
  auto decoded = base64_decode(body);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!decoded || !std::string_view(*decoded).starts_with(kMagic)) return malformed;
  wire::Reader r{std::string_view(*decoded).substr(kMagic.size())};
  auto cipher = r.string();
  if (r.bad) return malformed;
  return std::string(cipher);
}

}  // namespace otl::ssh
