// The fake keyring keeps the real layer's meanings, and fails exactly where it is told to.
#include <gtest/gtest.h>

#include "otl/test/fake_keyring.hpp"

namespace {

using otl::test::support::FakeKeyring;
using otl::platform::KeyringError;

TEST(FakeKeyring, KeepsTheLayersMeanings) {
  FakeKeyring k;
  EXPECT_EQ(k.find("s", "a").error->kind, KeyringError::Kind::not_found);
  EXPECT_EQ(k.modify("s", "a", "v").error->kind, KeyringError::Kind::not_found);
  ASSERT_TRUE(k.add("s", "a", "one").ok());
  EXPECT_EQ(k.add("s", "a", "two").error->kind, KeyringError::Kind::duplicate);
  EXPECT_EQ(*k.find("s", "a").value, "one");
  ASSERT_TRUE(k.modify("s", "a", "three").ok());
  EXPECT_EQ(k.peek("s", "a"), "three");
  // One byte over the limit. The refused item is not stored, which the size check below relies on.
  EXPECT_EQ(k.add("s", "b", std::string(otl::platform::kKeyringValueLimit + 1, 'x')).error->kind,
            KeyringError::Kind::too_large);
  EXPECT_TRUE(k.remove("s", "a").ok());
  // The item is already gone here; removal still answers success.
  EXPECT_TRUE(k.remove("s", "a").ok());
  EXPECT_EQ(k.size(), 0u);
  // Two finds, two modifies, three adds and two removes, refused ones included; peek and size add
  // nothing.
  EXPECT_EQ(k.calls(), 9u);
}

TEST(FakeKeyring, FailsAtTheNthCallAndChangesNothing) {
  FakeKeyring k;
  ASSERT_TRUE(k.add("s", "a", "kept").ok());
  // One call has been made, so the target is call 3: the find is call 2 and the modify is call 3.
  k.fail_at_call(2, {KeyringError::Kind::locked, "locked for the test"});
  EXPECT_TRUE(k.find("s", "a").ok());
  auto failed = k.modify("s", "a", "changed");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->kind, KeyringError::Kind::locked);
  EXPECT_EQ(failed.error->message, "locked for the test");
  EXPECT_EQ(k.peek("s", "a"), "kept");
  EXPECT_TRUE(k.modify("s", "a", "changed").ok()) << "only the one call fails";

  // Four calls are behind, so failures start at call 6: the find passes as call 5, then the remove
  // and the next find both fail.
  k.fail_from_call(2);
  EXPECT_TRUE(k.find("s", "a").ok());
  EXPECT_FALSE(k.remove("s", "a").ok());
  EXPECT_FALSE(k.find("s", "a").ok());
  k.clear_failures();
  EXPECT_TRUE(k.remove("s", "a").ok());
  EXPECT_FALSE(k.peek("s", "a").has_value());
}

}  // namespace
