// What an SFTP server sends, over arbitrary bytes: the stream is cut into packets and every
// packet goes through every reply decoder. Each answers a value or a protocol or status error,
// never a crash; entries of a decoded name reply read back the same after encoding, and a data
// reply reads the same whether its bytes are taken bare or decoded from the whole body. The
// framer cuts the stream, fed in three pieces, into the same replies as take_packet does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "otl/ssh/sftp_wire.hpp"

using namespace otl::ssh;
using namespace otl::ssh::sftp_wire;

namespace {

bool same(const SftpAttributes& a, const SftpAttributes& b) {
  return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions && a.atime == b.atime &&
         a.mtime == b.mtime && a.extended == b.extended;
}

template <class T>
void expect_peer_error(const Expected<T>& r) {
  if (!r && r.error().kind != ErrorKind::protocol && r.error().kind != ErrorKind::sftp) std::abort();
}

void check_names(const Reply& reply) {
  auto names = decode_name_reply(reply);
  expect_peer_error(names);
  if (!names || !*names) return;
  std::string body;
  wire::put_u32(body, static_cast<std::uint32_t>((*names)->size()));
  for (const auto& e : **names) {
    wire::put_string(body, e.filename);
    wire::put_string(body, e.longname);
    put_attrs(body, e.attrs);
  }
  auto again = decode_name_reply(Reply{FXP_NAME, body});
  if (!again || !*again || (*again)->size() != (*names)->size()) std::abort();
  for (std::size_t i = 0; i < (*names)->size(); ++i) {
    const auto& a = (**names)[i];
    const auto& b = (**again)[i];
    if (a.filename != b.filename || a.longname != b.longname || !same(a.attrs, b.attrs)) std::abort();
  }
}

using Framed = std::tuple<std::uint8_t, std::uint32_t, std::string, bool>;

void check_framer(std::string_view stream, const std::vector<Framed>& want, bool want_error) {
  ReplyFramer framer;
  std::vector<Framed> got;
  bool failed = false;
  const std::size_t cuts[] = {stream.size() / 3, stream.size() * 2 / 3, stream.size()};
  std::size_t at = 0;
  for (std::size_t to : cuts) {
    auto fed = framer.feed(stream.substr(at, to - at), [&](std::uint8_t type, std::uint32_t id, Reply r) {
      got.emplace_back(type, id, std::move(r.body), r.bare_data);
    });
    at = to;
    if (!fed) {
      failed = true;
      break;
    }
  }
  if (failed != want_error || got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view stream = in;
  std::vector<Framed> want;
  bool want_error = false;
  while (true) {
    const std::size_t before = in.size();
    auto taken = take_packet(in);
    expect_peer_error(taken);
    want_error = !taken;
    if (!taken || !*taken) break;
    if (in.size() >= before) std::abort();  // every packet moves the stream on
    const Packet& p = **taken;
    {
      Reply r = reply_of(p);
      want.emplace_back(p.type, p.id, std::move(r.body), r.bare_data);
    }
    Reply reply{p.type, std::string(p.body)};
    expect_peer_error(decode_version(reply.body));
    expect_peer_error(decode_status(reply));
    expect_peer_error(decode_attrs_reply(reply));
    expect_peer_error(decode_handle_reply(reply));
    auto data = decode_data_reply(reply);
    expect_peer_error(data);
    // The reply as the client builds it (a well-formed DATA body taken bare) reads the same.
    auto bare = decode_data_reply(reply_of(p));
    if (data.ok() != bare.ok() || (data && *data != *bare)) std::abort();
    check_names(reply);
  }
  check_framer(stream, want, want_error);
  return 0;
}
