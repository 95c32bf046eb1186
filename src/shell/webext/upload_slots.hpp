#pragma once
// The page's upload slots: one shared memory file per page, made by the shell and mapped by
// its web-process module, that carries upload chunks from the page to the program as bytes.
// The module copies a chunk's bytes into a free slot and the page sends a small command naming
// the slot, the length and the slot's generation; the shell checks the reference, copies the
// bytes out and frees the slot before the command runs. So a slot is held only between the
// page's copy and the shell's, and a reference that does not name the slot's current bytes
// (a slot index past the end, a length over the slot or not the one written, a generation
// the slot no longer holds or that was taken already) is refused.
//
// The layout is shared by both processes: a header page of slot records, then the slots.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace otl::shell::upload_slots {

// Shell -> page, once per page commit: parameters (t page generation), one descriptor, the
// slots. Answered with "ok" once the module mapped them and gave the page's runtime its
// writer, else "refused".
inline constexpr char kOffer[] = "otl-upload-slots";

// A few slots are enough: a slot is freed as soon as the shell has read its chunk, and the
// page has at most a few chunk calls of an upload under way.
inline constexpr std::size_t kSlots = 4;
inline constexpr std::size_t kSlotBytes = std::size_t{1} << 20;  // one chunk, the command's limit
inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr std::size_t kFileBytes = kHeaderBytes + kSlots * kSlotBytes;

enum SlotState : std::uint32_t { kFree = 0, kWriting = 1, kFilled = 2 };

struct SlotRecord {
  std::atomic<std::uint32_t> state;
  std::uint32_t reserved;
  std::atomic<std::uint64_t> generation;  // counts the slot's writes; 0 before the first
  std::atomic<std::uint64_t> length;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "slot records are shared between processes");
static_assert(kSlots * sizeof(SlotRecord) <= kHeaderBytes);

inline SlotRecord* record(void* base, std::size_t slot) {
  return static_cast<SlotRecord*>(base) + slot;
}
inline std::uint8_t* slot_bytes(void* base, std::size_t slot) {
  return static_cast<std::uint8_t*>(base) + kHeaderBytes + slot * kSlotBytes;
}

// What the page sends in place of a chunk's text.
struct Reference {
  std::uint64_t slot = 0;
  std::uint64_t length = 0;
  std::uint64_t generation = 0;
};

// The module's side: copies `bytes` into a free slot and answers its reference, or nothing
// when every slot is held (the page then sends the chunk as text) or the chunk is over a slot.
inline std::optional<Reference> write_slot(void* base, std::string_view bytes) {
  if (bytes.size() > kSlotBytes) return std::nullopt;
  for (std::size_t i = 0; i < kSlots; ++i) {
    SlotRecord* r = record(base, i);
    std::uint32_t expected = kFree;
    if (!r->state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
    if (!bytes.empty()) std::memcpy(slot_bytes(base, i), bytes.data(), bytes.size());
    const std::uint64_t generation = r->generation.load(std::memory_order_relaxed) + 1;
    r->generation.store(generation, std::memory_order_relaxed);
    r->length.store(bytes.size(), std::memory_order_relaxed);
    r->state.store(kFilled, std::memory_order_release);
    return Reference{i, bytes.size(), generation};
  }
  return std::nullopt;
}

}  // namespace otl::shell::upload_slots
