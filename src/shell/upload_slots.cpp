/*
 * Creates the shared memory file, keeps it mapped for the object's life, and turns slot references
 * into copied bytes. A reference must match both the slot's shared record and taken_, which lives
 * outside the shared file, before the slot is freed for reuse.
 */
#include "upload_slots.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace otl::shell {

namespace slots = upload_slots;

std::shared_ptr<UploadSlots> UploadSlots::create() {
  int fd = memfd_create("otl-upload-slots", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // The size must be set before the seals, since F_SEAL_GROW would refuse it afterwards;
  // F_SEAL_SEAL then fixes the set of seals.
  if (ftruncate(fd, static_cast<off_t>(slots::kFileBytes)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return nullptr;
  }
  void* base = mmap(nullptr, slots::kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  std::shared_ptr<UploadSlots> out(new UploadSlots);
  out->fd_ = fd;
  out->base_ = base;
  return out;
}

UploadSlots::~UploadSlots() {
  if (base_) munmap(base_, slots::kFileBytes);
  if (fd_ >= 0) close(fd_);
}

Result<std::string> UploadSlots::take(const slots::Reference& ref) {
  // Checked first because ref.slot indexes both the records and taken_.
  if (ref.slot >= slots::kSlots) {
    return err("Upload slot " + std::to_string(ref.slot) + " does not exist (there are " +
               std::to_string(slots::kSlots) + ")");
  }
  if (ref.length > slots::kSlotBytes) {
    return err("Upload slot reference of " + std::to_string(ref.length) + " bytes is larger than a slot (" +
               std::to_string(slots::kSlotBytes) + " bytes)");
  }
  slots::SlotRecord* r = slots::record(base_, ref.slot);
  // The acquire load keeps the relaxed reads below from moving ahead of it.
  const bool filled = r->state.load(std::memory_order_acquire) == slots::kFilled;
  // After generation 5 is taken, 5 and 4 are refused; generation 0 never passes, as taken_ starts
  // at 0.
  if (!filled || ref.generation <= taken_[ref.slot] || r->generation.load(std::memory_order_relaxed) != ref.generation ||
      r->length.load(std::memory_order_relaxed) != ref.length) {
    return err("Upload slot " + std::to_string(ref.slot) + " does not hold generation " +
               std::to_string(ref.generation) + " of " + std::to_string(ref.length) +
               " bytes: the reference is stale or was used already");
  }
  std::string bytes;
  bytes.reserve(ref.length + 1);
  bytes.assign(reinterpret_cast<const char*>(slots::slot_bytes(base_, ref.slot)), ref.length);
  taken_[ref.slot] = ref.generation;
  // Released last, so the copy is complete before the slot shows as free.
  r->state.store(slots::kFree, std::memory_order_release);
  return bytes;
}

}  // namespace otl::shell
