// The openssh-key-v1 container's cipher name, over keys the test host's ssh-keygen writes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "otl/ssh/key_text.hpp"
#include "otl/test/support.hpp"

using namespace otl::ssh;
namespace support = otl::test::support;

namespace {

TEST(KeyText, OpenSshContainerCipher) {
  support::TempDir dir;
  for (auto [phrase, cipher] : {std::pair{"", "none"}, std::pair{"pw", "aes256-ctr"}}) {
    auto key = dir / (std::string("k") + cipher);
    auto r = support::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", phrase, "-f", key.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(key);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto found = openssh_key_cipher(text);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, cipher);
  }
  EXPECT_FALSE(openssh_key_cipher("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_FALSE(openssh_key_cipher("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_FALSE(openssh_key_cipher("   "));
}

}  // namespace
