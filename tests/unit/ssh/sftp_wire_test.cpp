// The SFTP status reply as the engine reads it: a cut-off reply is never success, and the
// server's message always comes out as UTF-8.
#include <gtest/gtest.h>

#include "otl/core/text.hpp"
#include "otl/ssh/sftp_wire.hpp"
#include "otl/ssh/wire.hpp"

using namespace otl::ssh;
using namespace otl::ssh::sftp_wire;

namespace {

Reply status(std::uint32_t code, std::string message, bool with_language = true) {
  Reply r;
  r.type = FXP_STATUS;
  wire::put_u32(r.body, code);
  wire::put_string(r.body, message);
  if (with_language) wire::put_string(r.body, "");
  return r;
}

TEST(SftpStatus, ShortRepliesAreProtocolErrorsAndMessagesAreUtf8) {
  EXPECT_TRUE(decode_status(status(SFTP_OK, "")));
  EXPECT_TRUE(decode_status(status(SFTP_OK, "Success", false)));  // the language tag is optional

  const Reply ok = status(SFTP_OK, "Success");
  // Every cut of an OK reply before the end of its message must fail: a write whose answer was
  // cut off is not known to have succeeded.
  for (std::size_t keep : {std::size_t(0), std::size_t(2), std::size_t(4), std::size_t(6), std::size_t(10)}) {
    Reply cut{FXP_STATUS, ok.body.substr(0, keep)};
    auto st = decode_status(cut);
    ASSERT_FALSE(st) << keep;
    EXPECT_EQ(st.error().kind, ErrorKind::protocol) << keep;
    EXPECT_EQ(st.error().message, "SFTP: short status reply");
  }

  auto failed = decode_status(status(SFTP_FAILURE, "no \xff\xfe space"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::sftp);
  EXPECT_EQ(failed.error().code, SFTP_FAILURE);
  EXPECT_TRUE(otl::is_valid_utf8(failed.error().message));
  EXPECT_EQ(failed.error().message, otl::utf8_lossy("no \xff\xfe space"));
}

TEST(EngineErrors, EveryMessageIsUtf8) {
  EXPECT_EQ(make_error(ErrorKind::failed, "Received SSH_MSG_DISCONNECT: bye \xc3").message, "Received SSH_MSG_DISCONNECT: bye \uFFFD");
  EXPECT_EQ(make_error(ErrorKind::refused, "caf\xc3\xa9", 2).message, "caf\xc3\xa9");
}

// The framer against take_packet over the whole stream: the same replies in the same order,
// however the stream is cut. The stream has what a download meets: DATA replies larger than
// one arriving piece, a short one, a DATA packet whose lengths disagree (gathered, then
// reported as take_packet sees it), replies of other types before and between them, and a
// packet shorter than a DATA head.
std::string packet(std::uint8_t type, std::uint32_t id, std::string_view body) {
  std::string p;
  wire::put_u32(p, static_cast<std::uint32_t>(body.size() + (type == FXP_VERSION ? 1 : 5)));
  p.push_back(static_cast<char>(type));
  if (type != FXP_VERSION) wire::put_u32(p, id);
  p.append(body);
  return p;
}

std::string data_body(std::size_t n, char seed) {
  std::string d;
  for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<char>(seed + i * 7 + (i >> 9)));
  std::string body;
  wire::put_string(body, d);
  return body;
}

struct Framed {
  std::uint8_t type;
  std::uint32_t id;
  std::string body;
  bool bare;
  bool operator==(const Framed&) const = default;
};

std::vector<Framed> reference(std::string_view in) {
  std::vector<Framed> out;
  while (true) {
    auto taken = take_packet(in);
    if (!taken || !*taken) break;
    Reply r = reply_of(**taken);
    out.push_back({(*taken)->type, (*taken)->id, r.body, r.bare_data});
  }
  return out;
}

TEST(SftpFramer, EveryCutOfTheStreamGivesTheRepliesOfTheWholeStream) {
  std::string version_body;
  wire::put_u32(version_body, 3);
  std::string mismatched;  // says 50 bytes of data and carries 40
  wire::put_u32(mismatched, 50);
  mismatched.append(40, 'm');
  const std::string stream = packet(FXP_VERSION, 0, version_body) + packet(FXP_DATA, 7, data_body(70000, 'a')) +
                             packet(FXP_STATUS, 8, status(SFTP_EOF, "End of file").body) +
                             packet(FXP_DATA, 9, data_body(3, 'b')) + packet(FXP_DATA, 10, mismatched) +
                             packet(FXP_HANDLE, 11, std::string("\0\0\0\1h", 5)) +
                             packet(FXP_DATA, 12, data_body(65536, 'c')) + packet(FXP_DATA, 13, data_body(0, 'd'));
  const auto want = reference(stream);
  ASSERT_EQ(want.size(), 8u);

  auto framed = [&](const std::vector<std::size_t>& cuts) {
    ReplyFramer framer;
    std::vector<Framed> got;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
      auto fed = framer.feed(std::string_view(stream).substr(at, to - at), [&](std::uint8_t type, std::uint32_t id, Reply r) {
        got.push_back({type, id, std::move(r.body), r.bare_data});
      });
      EXPECT_TRUE(fed);
      at = to;
    }
    return got;
  };
  // Whole, in pieces the size of an SSH packet's data and of libssh's reads, and byte by byte.
  for (std::size_t piece : {stream.size(), std::size_t(32768), std::size_t(4096), std::size_t(1)}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < stream.size(); at += piece) cuts.push_back(at);
    EXPECT_TRUE(framed(cuts) == want) << "pieces of " << piece;
  }
  // One cut at every place in the first 200 bytes of each packet and around its end.
  std::size_t start = 0;
  std::string_view rest = stream;
  while (!rest.empty()) {
    std::string_view probe = rest;
    auto whole = take_packet(probe);
    ASSERT_TRUE(whole && *whole);
    const std::size_t len = rest.size() - probe.size();
    for (std::size_t off = 1; off < len; ++off) {
      if (off > 200 && off + 20 < len) continue;
      EXPECT_TRUE(framed({start + off}) == want) << "cut at " << start + off;
    }
    start += len;
    rest.remove_prefix(len);
  }
}

TEST(SftpFramer, ABadLengthEndsTheStream) {
  ReplyFramer framer;
  int replies = 0;
  std::string bad;
  wire::put_u32(bad, static_cast<std::uint32_t>(kMaxPacket + 1));
  auto fed = framer.feed(packet(FXP_STATUS, 1, status(SFTP_OK, "").body) + bad + "xx",
                         [&](std::uint8_t, std::uint32_t, Reply) { ++replies; });
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind, ErrorKind::protocol);
  EXPECT_EQ(replies, 1);
}

}  // namespace
