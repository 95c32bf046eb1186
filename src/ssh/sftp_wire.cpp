/*
 * Converts between SFTP bytes and typed values. ReplyFramer::feed cuts the incoming stream into
 * packets, using take_packet for buffered ones and a direct path for large DATA packets, and hands
 * each to the callback as a Reply that owns its bytes. The decode functions then turn a Reply into
 * a result or an error, with decode_status as the shared fallback when the type is not the
 * expected one. The decoders read first and test the reader's bad flag afterwards, so a truncated
 * body becomes a protocol error.
 */
#include "otl/ssh/sftp_wire.hpp"

#include <algorithm>
#include <utility>

#include "otl/core/text.hpp"

namespace otl::ssh::sftp_wire {

using wire::put_string;
using wire::put_u32;
using wire::put_u64;

Error protocol_error(const char* what) { return make_error(ErrorKind::protocol, std::string("SFTP: ") + what); }

// Empty means more bytes are needed, and `in` is then left as it was; on success `in` moves past
// the packet. The returned body is a view into the caller's buffer, so it must be copied before
// that buffer changes.
Expected<std::optional<Packet>> take_packet(std::string_view& in) {
  wire::Reader head{in};
  std::uint32_t len = head.u32();
  if (head.bad) return std::optional<Packet>{};
  if (len < 1 || len > kMaxPacket) return protocol_error("bad packet length");
  // The subtraction can't wrap: reading the length succeeded, so at least 4 bytes are present.
  if (in.size() - 4 < len) return std::optional<Packet>{};
  std::string_view pkt = in.substr(4, len);
  in.remove_prefix(4 + std::size_t(len));
  Packet p;
  p.type = static_cast<std::uint8_t>(pkt[0]);
  // A version packet has no request id: its body starts right after the type byte.
  if (p.type == FXP_VERSION) {
    p.body = pkt.substr(1);
    return std::optional<Packet>(p);
  }
  if (pkt.size() < 5) return protocol_error("short packet");
  wire::Reader id{pkt.substr(1)};
  p.id = id.u32();
  p.body = pkt.substr(5);
  return std::optional<Packet>(p);
}

// The flags word goes out first and tells the reader which fields follow, so the writes below must
// keep the same order as read_attrs.
void put_attrs(std::string& o, const SftpAttributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  // The pair shares one flag, so a uid set without a gid is not sent at all; the two times behave
  // the same way.
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.permissions) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  if (!a.extended.empty()) flags |= ATTR_EXTENDED;
  put_u32(o, flags);
  if (flags & ATTR_SIZE) put_u64(o, *a.size);
  if (flags & ATTR_UIDGID) {
    put_u32(o, *a.uid);
    put_u32(o, *a.gid);
  }
  if (flags & ATTR_PERMISSIONS) put_u32(o, *a.permissions);
  if (flags & ATTR_ACMODTIME) {
    put_u32(o, *a.atime);
    put_u32(o, *a.mtime);
  }
  if (flags & ATTR_EXTENDED) {
    put_u32(o, static_cast<std::uint32_t>(a.extended.size()));
    for (auto& [k, v] : a.extended) {
      put_string(o, k);
      put_string(o, v);
    }
  }
}

// Reports no failure itself: the caller must test in.bad before using the result.
SftpAttributes read_attrs(wire::Reader& in) {
  SftpAttributes a;
  auto flags = in.u32();
  if (flags & ATTR_SIZE) a.size = in.u64();
  if (flags & ATTR_UIDGID) {
    a.uid = in.u32();
    a.gid = in.u32();
  }
  if (flags & ATTR_PERMISSIONS) a.permissions = in.u32();
  if (flags & ATTR_ACMODTIME) {
    a.atime = in.u32();
    a.mtime = in.u32();
  }
  if (flags & ATTR_EXTENDED) {
    // Each pair takes at least 8 bytes, so a huge count ends at the buffer's end.
    auto n = in.u32();
    for (std::uint32_t i = 0; i < n && !in.bad; ++i) {
      std::string k(in.string());
      std::string v(in.string());
      a.extended.emplace_back(std::move(k), std::move(v));
    }
  }
  return a;
}

Expected<std::uint32_t> decode_version(std::string_view body) {
  wire::Reader in{body};
  auto version = in.u32();
  if (in.bad) return protocol_error("bad version reply");
  return version;
}

// Succeeds only for a complete status carrying SFTP_OK. Any other code becomes an sftp error that
// keeps the code, which is_eof relies on.
Expected<void> decode_status(const Reply& r) {
  if (r.type != FXP_STATUS) return protocol_error("expected a status reply");
  wire::Reader in{r.body};
  auto code = in.u32();
  std::string msg = utf8_lossy(in.string());
  // A cut-off status must never read as success: a failed write would be reported done.
  if (in.bad) return protocol_error("short status reply");
  if (code == SFTP_OK) return {};
  if (msg.empty()) msg = "SFTP status " + std::to_string(code);
  return make_error(ErrorKind::sftp, msg, code);
}

namespace {

// The answer when a reply is not of the expected type: the server's error status, or a
// protocol error for anything else.
Error unexpected(const Reply& r, const char* what) {
  auto st = decode_status(r);
  if (!st) return std::move(st).error();
  // Reached only for an SFTP_OK status, where a payload was due; a type other than status has
  // already failed inside decode_status with its own message.
  return protocol_error(what);
}

bool is_eof(const Expected<void>& st) {
  return !st && st.error().kind == ErrorKind::sftp && st.error().code == SFTP_EOF;
}

}  // namespace

Expected<SftpAttributes> decode_attrs_reply(const Reply& r) {
  if (r.type != FXP_ATTRS) return unexpected(r, "unexpected reply");
  wire::Reader in{r.body};
  auto a = read_attrs(in);
  if (in.bad) return protocol_error("bad attributes");
  return a;
}

Expected<SftpHandle> decode_handle_reply(const Reply& r) {
  if (r.type != FXP_HANDLE) return unexpected(r, "unexpected reply");
  wire::Reader in{r.body};
  SftpHandle h{std::string(in.string())};
  if (in.bad) return protocol_error("bad handle");
  return h;
}

// An empty optional means the end of the listing, while an empty vector is a reply that held no
// entries.
Expected<std::optional<std::vector<SftpEntry>>> decode_name_reply(const Reply& r) {
  if (r.type == FXP_NAME) {
    wire::Reader in{r.body};
    auto n = in.u32();
    std::vector<SftpEntry> out;
    for (std::uint32_t i = 0; i < n && !in.bad; ++i) {
      SftpEntry e;
      e.filename = std::string(in.string());
      e.longname = std::string(in.string());
      e.attrs = read_attrs(in);
      out.push_back(std::move(e));
    }
    if (in.bad) return protocol_error("bad name reply");
    return std::optional<std::vector<SftpEntry>>(std::move(out));
  }
  auto st = decode_status(r);
  if (is_eof(st)) return std::optional<std::vector<SftpEntry>>{};
  if (!st) return std::move(st).error();
  return protocol_error("unexpected reply");
}

// Copies the body out of the packet's view. A DATA body whose inner length matches exactly loses
// that prefix and is marked bare: 9 bytes with a length of 5 become 5 bytes of data. A mismatch
// keeps the body whole, for decode_data_reply to judge.
Reply reply_of(const Packet& pkt) {
  if (pkt.type == FXP_DATA && pkt.body.size() >= 4) {
    wire::Reader in{pkt.body};
    const auto n = in.u32();
    if (!in.bad && n == pkt.body.size() - 4) return Reply{pkt.type, std::string(pkt.body.substr(4)), true};
  }
  return Reply{pkt.type, std::string(pkt.body)};
}

// Accepts pieces cut at any point; in_ and the direct_ fields carry an unfinished packet over to
// the next call. One call may invoke `take` several times, or not at all.
Expected<void> ReplyFramer::feed(std::string_view bytes, const Take& take) {
  // Length, type, id and the data's own length: what tells a DATA packet that can go straight in.
  constexpr std::size_t kDataHead = 13;
  while (true) {
    if (direct_) {
      // Takes no more than this packet still lacks; what remains in `bytes` belongs to the next
      // one.
      const std::size_t k = std::min(bytes.size(), direct_need_ - direct_data_.size());
      direct_data_.append(bytes.data(), k);
      bytes.remove_prefix(k);
      if (direct_data_.size() < direct_need_) return {};
      direct_ = false;
      Reply r{FXP_DATA, std::exchange(direct_data_, std::string()), true};
      take(FXP_DATA, direct_id_, std::move(r));
      continue;
    }
    while (true) {
      std::string_view rest = std::string_view(in_).substr(in_offset_);
      const std::size_t before = rest.size();
      auto taken = take_packet(rest);
      if (!taken) return std::move(taken).error();
      if (!*taken) break;
      const Packet& p = **taken;
      // The reply, type and id are copied, and the offset advanced, before `take` runs, since p
      // only points into in_.
      Reply r = reply_of(p);
      const std::uint8_t type = p.type;
      const std::uint32_t id = p.id;
      in_offset_ += before - rest.size();
      take(type, id, std::move(r));
    }
    // Consumed packets are erased together once no whole one is left, rather than shifting the
    // buffer after each.
    if (in_offset_ > 0) {
      in_.erase(0, in_offset_);
      in_offset_ = 0;
    }
    if (bytes.empty()) return {};
    // Tops up to the head only, so that the payload of a DATA packet isn't buffered here first. A
    // shorter packet may complete within these 13 bytes, hence the return to take_packet.
    if (in_.size() < kDataHead) {
      const std::size_t k = std::min(bytes.size(), kDataHead - in_.size());
      in_.append(bytes.data(), k);
      bytes.remove_prefix(k);
      continue;
    }
    // An incomplete packet of a valid length (take_packet refuses any other) is at the front.
    wire::Reader head{std::string_view(in_).substr(0, kDataHead)};
    const std::uint32_t len = head.u32();
    const std::uint8_t type = head.u8();
    const std::uint32_t id = head.u32();
    const std::uint32_t data_len = head.u32();
    // The packet length counts type, id and inner length, 9 bytes, besides the data: 32768 bytes
    // of data need len 32777. If the two lengths disagree, the packet takes the buffered path.
    if (type == FXP_DATA && len >= kDataHead - 4 && data_len == len - (kDataHead - 4)) {
      direct_ = true;
      direct_id_ = id;
      direct_need_ = data_len;
      direct_data_.reserve(data_len);
      // Carries over whatever data already follows the head in in_, so direct_need_ counts the
      // whole payload.
      direct_data_.assign(in_, kDataHead);
      in_.clear();
      continue;
    }
    // Stops at this packet's end, so the next packet's head is examined afresh and can take the
    // direct path.
    const std::size_t k = std::min<std::size_t>(bytes.size(), 4 + std::size_t(len) - in_.size());
    in_.append(bytes.data(), k);
    bytes.remove_prefix(k);
  }
}

// Moves a bare body out without copying it; a reply that still has its length prefix goes to the
// const overload.
Expected<std::optional<std::string>> decode_data_reply(Reply&& r) {
  if (r.bare_data) return std::optional<std::string>(std::move(r.body));
  return decode_data_reply(static_cast<const Reply&>(r));
}

Expected<std::optional<std::string>> decode_data_reply(const Reply& r) {
  if (r.bare_data) return std::optional<std::string>(r.body);
  if (r.type == FXP_DATA) {
    wire::Reader in{r.body};
    std::string data(in.string());
    if (in.bad) return protocol_error("bad data reply");
    return std::optional<std::string>(std::move(data));
  }
  auto st = decode_status(r);
  // End of file is an empty optional, distinct from a data reply of zero bytes.
  if (is_eof(st)) return std::optional<std::string>{};
  if (!st) return std::move(st).error();
  return protocol_error("unexpected reply to read");
}

}  // namespace otl::ssh::sftp_wire
