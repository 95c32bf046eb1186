#pragma once

// Writers of the SSH wire encoding (big-endian integers, length-prefixed strings), shared by
// the SFTP client and the agent protocol.
#include <cstdint>
#include <string>
#include <string_view>

namespace otl::ssh::wire {

inline void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

inline void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

inline void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

}  // namespace otl::ssh::wire
