/*
 * Builds SOCKS5 replies and parses a client's SOCKS5 input without doing any I/O. socks5_progress
 * starts over from the first byte on each call and keeps no state, so the caller passes all input
 * received so far and tracks how much of the growing reply it has sent.
 */
#include "otl/forward/socks_wire.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "otl/core/text.hpp"

namespace otl::forward {

std::string socks_reply(std::uint8_t rep) {
  std::string r(10, '\0');
  r[0] = 0x05;
  r[1] = static_cast<char>(rep);
  r[3] = 0x01;
  return r;
}

SocksProgress socks5_progress(std::string_view in) {
  SocksProgress p;
  // Read as unsigned because char may be signed: a name length of 200 would otherwise turn into
  // -56.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  // total counts from the start of the input, so need is the shortfall. p.reply goes along, which
  // lets the method selection be sent before the request is awaited.
  auto need = [&](std::size_t total) {
    p.state = SocksProgress::State::need_more;
    p.need = total - in.size();
    return p;
  };
  auto end = [&](SocksProgress::State state) {
    p.state = state;
    return p;
  };
  if (in.size() < 2) return need(2);
  if (byte(0) != 0x05) return end(SocksProgress::State::close);
  const std::size_t methods_end = 2 + byte(1);
  if (in.size() < methods_end) return need(methods_end);
  bool no_auth = false;
  for (std::size_t i = 2; i < methods_end; ++i) no_auth = no_auth || byte(i) == 0x00;
  if (!no_auth) {
    p.reply = std::string("\x05\xff", 2);
    return end(SocksProgress::State::close);
  }
  // The explicit length keeps the zero byte, which would otherwise end the string after 05.
  p.reply = std::string("\x05\x00", 2);
  const std::size_t head = methods_end;
  if (in.size() < head + 4) return need(head + 4);
  if (byte(head) != 0x05) return end(SocksProgress::State::close);
  // Refused after the four header bytes, with the address still unread, hence drain rather than
  // close.
  if (byte(head + 1) != 0x01) {
    p.reply += socks_reply(0x07);
    return end(SocksProgress::State::drain);
  }
  const std::uint8_t atyp = byte(head + 3);
  std::size_t address = head + 4;
  std::size_t port_at = 0;
  if (atyp == 0x01) {
    port_at = address + 4;
    if (in.size() < port_at + 2) return need(port_at + 2);
    asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = byte(address + i);
    p.host = asio::ip::address_v4(b).to_string();
  } else if (atyp == 0x03) {
    if (in.size() < address + 1) return need(address + 1);
    const std::size_t length = byte(address);
    port_at = address + 1 + length;
    if (in.size() < port_at + 2) return need(port_at + 2);
    std::string_view name = in.substr(address + 1, length);
    if (!is_valid_utf8(name)) return end(SocksProgress::State::close);
    if (name.empty()) {
      p.reply += socks_reply(0x05);
      return end(SocksProgress::State::close);
    }
    p.host = std::string(name);
  } else if (atyp == 0x04) {
    port_at = address + 16;
    if (in.size() < port_at + 2) return need(port_at + 2);
    asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = byte(address + i);
    p.host = asio::ip::address_v6(b).to_string();
  } else {
    p.reply += socks_reply(0x08);
    return end(SocksProgress::State::drain);
  }
  // High byte first: 01 BB gives 443. For the input 05 01 00 05 01 00 03 01 61 00 50, head is 3,
  // address 7 and port_at 9, so the host is "a" and the port 80.
  p.port = static_cast<std::uint16_t>((byte(port_at) << 8) | byte(port_at + 1));
  if (p.port == 0) {
    p.reply += socks_reply(0x05);
    p.host.clear();
    return end(SocksProgress::State::close);
  }
  return end(SocksProgress::State::connect);
}

}  // namespace otl::forward
