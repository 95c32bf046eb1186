// The keyring layer's meanings against the real keyring of the test run.
#include <gtest/gtest.h>

#include "otl/platform/keyring.hpp"
#include "shared_keyring.hpp"

namespace {

using otl::platform::KeyringError;
using otl::platform::keyring;
using otl::test::unique_name;

// Items land in the keyring that other tests share, so each test pairs this service with an
// account from unique_name or removes what it adds.
const std::string kService = "otl-test-keyring";

// Takes one item through its whole life: missing, added, refused as a duplicate, modified,
// removed. The account is freshly generated, so the first find is sure to miss.
TEST(KeyringLayer, FindAddModifyRemoveKeepTheirMeanings) {
  auto account = unique_name("item");
  auto& k = keyring();

  auto missing = k.find(kService, account);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->kind, KeyringError::Kind::not_found);
  auto modify_missing = k.modify(kService, account, "x");
  ASSERT_FALSE(modify_missing.ok());
  EXPECT_EQ(modify_missing.error->kind, KeyringError::Kind::not_found);

  ASSERT_TRUE(k.add(kService, account, "first").ok());
  EXPECT_EQ(*k.find(kService, account).value, "first");
  // secret-tool is a separate process, so a match here shows that the value reached the keyring
  // service under these attributes and not just this process.
  EXPECT_EQ(otl::test::secret_tool_lookup(kService, account), "first");

  // add never replaces: the host-key pin and the master key rely on it
  auto again = k.add(kService, account, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error->kind, KeyringError::Kind::duplicate);
  // The refused add must leave the first value as it was.
  EXPECT_EQ(*k.find(kService, account).value, "first");

  ASSERT_TRUE(k.modify(kService, account, "third").ok());
  EXPECT_EQ(*k.find(kService, account).value, "third");

  ASSERT_TRUE(k.remove(kService, account).ok());
  EXPECT_EQ(k.find(kService, account).error->kind, KeyringError::Kind::not_found);
  EXPECT_FALSE(otl::test::secret_tool_lookup(kService, account).has_value());
  // Unlike modify, which reports not_found, remove can be repeated, so cleanup code need not know
  // whether the item exists.
  EXPECT_TRUE(k.remove(kService, account).ok()) << "a missing item is removed successfully";
}

TEST(KeyringLayer, ValuesAreBytesAndTheServiceAndAccountSeparateItems) {
  auto account = unique_name("bytes");
  auto& k = keyring();
  // The explicit length 5 covers a, NUL, b, 0xff and line feed; without it the string would end at
  // the NUL and hold only "a".
  std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(k.add(kService, account, binary).ok());
  // Same account under another service, with an empty value: both items must exist side by side,
  // and empty must read back as a value, not as a missing item.
  ASSERT_TRUE(k.add(kService + "-other", account, "").ok());
  EXPECT_EQ(*k.find(kService, account).value, binary);
  EXPECT_EQ(*k.find(kService + "-other", account).value, "");
  EXPECT_EQ(k.find(kService, account + "x").error->kind, KeyringError::Kind::not_found);
  EXPECT_TRUE(k.remove(kService, account).ok());
  EXPECT_TRUE(k.remove(kService + "-other", account).ok());
}

TEST(KeyringLayer, RefusesOversizedValuesBeforeTheBus) {
  auto account = unique_name("large");
  auto& k = keyring();
  // One byte past the limit is the smallest size that has to be refused.
  std::string big(otl::platform::kKeyringValueLimit + 1, 'v');
  auto added = k.add(kService, account, big);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error->kind, KeyringError::Kind::too_large);
  // The error may state the problem but must not quote the value.
  EXPECT_EQ(added.error->message.find("vvvv"), std::string::npos);
  EXPECT_EQ(k.find(kService, account).error->kind, KeyringError::Kind::not_found);

  ASSERT_TRUE(k.add(kService, account, "small").ok());
  auto modified = k.modify(kService, account, big);
  ASSERT_FALSE(modified.ok());
  EXPECT_EQ(modified.error->kind, KeyringError::Kind::too_large);
  // An oversized modify fails without touching the stored value.
  EXPECT_EQ(*k.find(kService, account).value, "small");
  EXPECT_TRUE(k.remove(kService, account).ok());
}

TEST(KeyringLayer, NamesThatAreNotUtf8TextAreRefused) {
  auto& k = keyring();
  // 0xff can't occur in UTF-8, while NUL is valid UTF-8 and still refused. Length 5 keeps the x
  // after the NUL.
  for (std::string bad : {std::string("bad\xff"), std::string("nul\0x", 5)}) {
    auto r = k.find(kService, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->kind, KeyringError::Kind::failed);
    EXPECT_FALSE(k.add(bad, "account", "v").ok());
  }
}

// Six threads add the same item with different values. One must win and the other five must see
// duplicate; a thread that failed in another way would raise neither counter, and the totals would
// fall short of 1 and 5.
TEST(KeyringLayer, ConcurrentCallersAddOneItem) {
  auto account = unique_name("race");
  std::atomic<int> added{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      auto r = keyring().add(kService, account, "v" + std::to_string(i));
      if (r.ok()) ++added;
      else if (r.error->kind == KeyringError::Kind::duplicate) ++duplicates;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(duplicates, 5);
  EXPECT_TRUE(keyring().find(kService, account).ok());
  EXPECT_TRUE(keyring().remove(kService, account).ok());
}

}  // namespace
