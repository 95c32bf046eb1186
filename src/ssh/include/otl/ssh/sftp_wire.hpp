#pragma once
// The SFTP v3 wire format as pure functions: packet framing of the bytes the server sends and
// the decoders of its replies, each a value or ErrorKind::protocol / ErrorKind::sftp, never a
// crash. The client in sftp.cpp runs every reply through these; the fuzz targets run them over
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/ssh/expected.hpp"
#include "otl/ssh/sftp.hpp"
#include "otl/ssh/wire.hpp"

namespace otl::ssh::sftp_wire {

enum : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_READLINK = 19,
  FXP_SYMLINK = 20,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
};

enum : std::uint32_t {
  ATTR_SIZE = 0x1,
  ATTR_UIDGID = 0x2,
  ATTR_PERMISSIONS = 0x4,
  ATTR_ACMODTIME = 0x8,
  ATTR_EXTENDED = 0x80000000u,
};

// Longest packet taken from a server.
inline constexpr std::size_t kMaxPacket = 4 * 1024 * 1024;

Error protocol_error(const char* what);  // "SFTP: <what>"

// One packet of the server's stream. A version packet has no id: its body follows the type.
struct Packet {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string_view body;  // a view into the buffer given to take_packet
};

// Takes the next whole packet from the front of `in`; nothing while it is incomplete. A length
// out of range or a reply too short for its id is a protocol error (the stream is then lost).
Expected<std::optional<Packet>> take_packet(std::string_view& in);

// A reply matched to its request: its type and the bytes after the id.
struct Reply {
  std::uint8_t type = 0;
  std::string body;
  // A DATA reply whose body is the data alone, its length prefix checked and dropped: the bytes
  // leave the stream's buffer once, not again when decoded.
  bool bare_data = false;
};

// The reply of a packet; a well-formed DATA packet as bare data.
Reply reply_of(const Packet& pkt);

// Cuts the server's stream into replies as its bytes arrive, each reply as reply_of gives it.
// A well-formed DATA packet that is not whole yet once its head is in goes straight into the
// reply's own buffer as the rest arrives, so its bytes are copied once on their way in; every
// other packet is gathered in the framer's buffer first, never more of the stream than the
// packet itself and the head of the next one.
class ReplyFramer {
 public:
  // Gets the type, the id (0 for a version packet) and the reply of each packet, in order.
  using Take = std::function<void(std::uint8_t type, std::uint32_t id, Reply reply)>;
  // Takes the bytes and hands over every packet they complete. A protocol error (see
  // take_packet) ends the stream: nothing more is to be fed after it.
  Expected<void> feed(std::string_view bytes, const Take& take);

 private:
  std::string in_;
  std::size_t in_offset_ = 0;
  bool direct_ = false;  // a DATA packet's payload is arriving into `direct_data_`
  std::uint32_t direct_id_ = 0;
  std::size_t direct_need_ = 0;
  std::string direct_data_;
};

void put_attrs(std::string& out, const SftpAttributes& attrs);
// Reads ATTRS from the reader; a short buffer marks it bad.
SftpAttributes read_attrs(wire::Reader& in);

// The version a VERSION body announces.
Expected<std::uint32_t> decode_version(std::string_view body);
// A status reply: OK is success, any other code ErrorKind::sftp with the server's text.
Expected<void> decode_status(const Reply& reply);
Expected<SftpAttributes> decode_attrs_reply(const Reply& reply);
Expected<SftpHandle> decode_handle_reply(const Reply& reply);
// NAME replies: the entries, or nothing for an EOF status.
Expected<std::optional<std::vector<SftpEntry>>> decode_name_reply(const Reply& reply);
// DATA replies: the bytes, or nothing for an EOF status.
Expected<std::optional<std::string>> decode_data_reply(const Reply& reply);
// The same, taking the bytes of a bare DATA reply without copying them.
Expected<std::optional<std::string>> decode_data_reply(Reply&& reply);

}  // namespace otl::ssh::sftp_wire
