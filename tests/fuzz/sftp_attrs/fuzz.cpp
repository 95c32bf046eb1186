// SFTP file attributes over arbitrary bytes: decoding never reads past the buffer, and what it
// decoded encodes to bytes that decode to the same attributes, taking exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "otl/ssh/sftp_wire.hpp"

using namespace otl::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::Reader in{std::string_view(reinterpret_cast<const char*>(data), size)};
  auto attrs = sftp_wire::read_attrs(in);
  if (in.data.size() > size) std::abort();
  if (in.bad) return 0;
  std::string encoded;
  sftp_wire::put_attrs(encoded, attrs);
  wire::Reader back{encoded};
  auto again = sftp_wire::read_attrs(back);
  if (back.bad || !back.data.empty()) std::abort();
  if (again.size != attrs.size || again.uid != attrs.uid || again.gid != attrs.gid ||
      again.permissions != attrs.permissions || again.atime != attrs.atime || again.mtime != attrs.mtime ||
      again.extended != attrs.extended) {
    std::abort();
  }
  return 0;
}
