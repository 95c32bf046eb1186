// The SOCKS5 negotiation decoder on arbitrary client bytes: it never reads past what it has,
// asks for more only when it needs more, and its answer for a prefix is a prefix of its answer
// for the whole input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otl/forward/socks_wire.hpp"

using otl::forward::SocksProgress;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto whole = otl::forward::socks5_progress(input);
  if (whole.state == SocksProgress::State::need_more && whole.need == 0) std::abort();
  if (whole.state == SocksProgress::State::connect && (whole.port == 0 || whole.host.empty())) std::abort();
  // Walk the input as a server does: only as many bytes as the decoder asks for.
  std::size_t have = 0;
  for (int steps = 0; steps < 8; ++steps) {
    auto p = otl::forward::socks5_progress(input.substr(0, have));
    if (p.reply.size() > whole.reply.size() || whole.reply.compare(0, p.reply.size(), p.reply) != 0) std::abort();
    if (p.state != SocksProgress::State::need_more) {
      // Decided from a prefix: the whole input decides the same way.
      if (p.state != whole.state || p.reply != whole.reply || p.host != whole.host || p.port != whole.port) std::abort();
      break;
    }
    if (have + p.need > size) break;
    have += p.need;
  }
  return 0;
}
