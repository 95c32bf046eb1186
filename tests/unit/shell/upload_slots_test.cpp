// The page's upload slots: what the web-process side writes comes out byte-exact once, and a
// reference that does not name a slot's current bytes is refused.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "upload_slots.hpp"

namespace otl::shell {
namespace {

namespace slots = upload_slots;

// The web process's view: its own mapping of the shell's file.
struct WebSide {
  void* base = MAP_FAILED;
  explicit WebSide(int fd) { base = mmap(nullptr, slots::kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); }
  ~WebSide() {
    if (base != MAP_FAILED) munmap(base, slots::kFileBytes);
  }
};

std::string every_byte(std::size_t n, unsigned from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + from) & 0xff);
  return s;
}

TEST(UploadSlots, ChunksComeOutByteExactAndSlotsAreReusedWithNewGenerations) {
  auto shell = UploadSlots::create();
  ASSERT_TRUE(shell);
  WebSide web(shell->fd());
  ASSERT_NE(web.base, MAP_FAILED);

  // Every slot held: the next chunk finds none (and goes as text).
  std::vector<slots::Reference> held;
  for (std::size_t i = 0; i < slots::kSlots; ++i) {
    auto ref = slots::write_slot(web.base, every_byte(slots::kSlotBytes - i, static_cast<unsigned>(i)));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->slot, i);
    EXPECT_EQ(ref->generation, 1u);
    held.push_back(*ref);
  }
  EXPECT_FALSE(slots::write_slot(web.base, "x"));
  EXPECT_FALSE(slots::write_slot(web.base, std::string(slots::kSlotBytes + 1, 'y')));

  for (std::size_t i = 0; i < slots::kSlots; ++i) {
    auto bytes = shell->take(held[i]);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, every_byte(slots::kSlotBytes - i, static_cast<unsigned>(i)));
    EXPECT_GT(bytes->capacity(), bytes->size());  // room for the chunk's tag
  }
  // A freed slot is written again under its next generation; the old reference stays stale.
  auto again = slots::write_slot(web.base, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, 0u);
  EXPECT_EQ(again->generation, 2u);
  EXPECT_FALSE(shell->take(held[0]));
  auto empty = shell->take(*again);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST(UploadSlots, ReferencesThatDoNotNameTheSlotsBytesAreRefused) {
  auto shell = UploadSlots::create();
  ASSERT_TRUE(shell);
  WebSide web(shell->fd());
  ASSERT_NE(web.base, MAP_FAILED);
  auto first = slots::write_slot(web.base, every_byte(1000));
  ASSERT_TRUE(first);
  ASSERT_TRUE(shell->take(*first));
  auto second = slots::write_slot(web.base, every_byte(1000));  // slot 0, generation 2
  ASSERT_TRUE(second);
  ASSERT_EQ(second->generation, 2u);

  struct Case {
    const char* what;
    slots::Reference ref;
    const char* says;
  };
  const Case cases[] = {
      {"a slot past the end", {slots::kSlots, 1000, 2}, "Upload slot 4 does not exist (there are 4)"},
      {"a length over the slot", {0, slots::kSlotBytes + 1, 2}, "is larger than a slot (1048576 bytes)"},
      {"a generation taken already", {0, 1000, 1}, "the reference is stale or was used already"},
      {"a generation not written yet", {0, 1000, 3}, "the reference is stale or was used already"},
      {"another length than written", {0, 999, 2}, "the reference is stale or was used already"},
      {"a slot never written", {1, 0, 1}, "the reference is stale or was used already"},
  };
  for (const auto& c : cases) {
    auto r = shell->take(c.ref);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.what << ": " << r.error();
  }
  // None of those freed the slot or spent its generation; taking it does, once.
  auto other = slots::write_slot(web.base, "x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->slot, 1u);  // slot 0 is still held
  auto bytes = shell->take(*second);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, every_byte(1000));
  auto twice = shell->take(*second);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("used already"), std::string::npos);
}

TEST(UploadSlots, TheWebSideCannotResizeTheFile) {
  auto shell = UploadSlots::create();
  ASSERT_TRUE(shell);
  EXPECT_NE(ftruncate(shell->fd(), 4096), 0);
  EXPECT_NE(ftruncate(shell->fd(), slots::kFileBytes * 2), 0);
}

}  // namespace
}  // namespace otl::shell
