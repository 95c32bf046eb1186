#pragma once

// The SSH wire encoding (big-endian integers, length-prefixed strings): the writers and the one
// reader, shared by the SFTP client, the agent protocol and the key-container reader.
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

// Reads values from the front of a buffer. A read past the end marks the reader bad and
// answers zero or an empty string, so a run of reads is checked once at its end.
struct Reader {
  std::string_view data;
  bool bad = false;

  std::uint8_t u8() {
    if (bad || data.empty()) return fail<std::uint8_t>();
    auto v = static_cast<std::uint8_t>(data[0]);
    data.remove_prefix(1);
    return v;
  }
  std::uint32_t u32() {
    if (bad || data.size() < 4) return fail<std::uint32_t>();
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    data.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // A view into the buffer.
  std::string_view string() {
    auto n = u32();
    if (bad || data.size() < n) return fail<std::string_view>();
    auto out = data.substr(0, n);
    data.remove_prefix(n);
    return out;
  }

 private:
  template <class T>
  T fail() {
    bad = true;
    return T{};
  }
};

}  // namespace otl::ssh::wire
