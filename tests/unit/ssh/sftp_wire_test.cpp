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

}  // namespace
