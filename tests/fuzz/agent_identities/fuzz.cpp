// An SSH agent's answer to the identities request, over arbitrary bytes: a list or "malformed
// identities answer", never a crash; a decoded list encodes to an answer that decodes the same,
// and an identity is a certificate exactly when its key type says so.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "otl/ssh/agent.hpp"
#include "otl/ssh/wire.hpp"

using namespace otl::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto listed = decode_agent_identities(body);
  if (!listed) {
    if (listed.error().kind != ErrorKind::protocol) std::abort();
    return 0;
  }
  std::string answer(1, static_cast<char>(12));  // SSH_AGENT_IDENTITIES_ANSWER
  wire::put_u32(answer, static_cast<std::uint32_t>(listed->size()));
  for (const auto& id : *listed) {
    wire::Reader key{id.blob};
    auto type = key.string();
    if (key.bad || id.certificate != type.ends_with("-cert-v01@openssh.com")) std::abort();
    wire::put_string(answer, id.blob);
    wire::put_string(answer, id.comment);
  }
  auto again = decode_agent_identities(answer);
  if (!again || again->size() != listed->size()) std::abort();
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& a = (*listed)[i];
    const auto& b = (*again)[i];
    if (a.blob != b.blob || a.comment != b.comment || a.certificate != b.certificate) std::abort();
  }
  return 0;
}
