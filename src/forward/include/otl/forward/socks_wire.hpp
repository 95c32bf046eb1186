#pragma once
// The SOCKS5 proxy's negotiation (no authentication, CONNECT only) as a pure decoder of what a
// client has sent so far. It reads outside input, so it has a fuzz target of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace otl::forward {

// The 10-byte reply with the given REP (BND.ADDR 0.0.0.0, BND.PORT 0).
std::string socks_reply(std::uint8_t rep);

struct SocksProgress {
  enum class State {
    need_more,  // read `need` more bytes, then decode again
    close,      // write `reply`, then close
    drain,      // write `reply`, drain for at most 250 ms, then close
    connect,    // write `reply` (the method selection), then open `host`:`port`
  };
  State state = State::need_more;
  std::string reply;  // every byte the proxy writes for this input, in order
  std::size_t need = 0;
  std::string host;
  std::uint16_t port = 0;
};

// Decodes the greeting and the request from every byte received so far. It never asks for
// more than the request holds, so bytes a client sends after it stay for the relay.
SocksProgress socks5_progress(std::string_view received);

}  // namespace otl::forward
