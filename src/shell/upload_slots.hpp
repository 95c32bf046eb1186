#pragma once
// The shell's side of a page's upload slots (webext/upload_slots.hpp): the memory file, and
// the check that turns a page's slot reference into the chunk's bytes.
#include <cstdint>
#include <memory>
#include <string>

#include "otl/core/result.hpp"
#include "webext/upload_slots.hpp"

namespace otl::shell {

class UploadSlots {
 public:
  // Fresh slots in a memory file the web process may write but not resize (a shrunk file
  // would fault the shell's reads); null without memory for one.
  static std::shared_ptr<UploadSlots> create();
  ~UploadSlots();
  UploadSlots(const UploadSlots&) = delete;
  UploadSlots& operator=(const UploadSlots&) = delete;

  int fd() const { return fd_; }
  // The referenced slot's bytes, copied out (with room for one more byte: the chunk's tag),
  // and the slot freed; or why the reference is refused. A generation is taken once.
  Result<std::string> take(const upload_slots::Reference& ref);

 private:
  UploadSlots() = default;
  int fd_ = -1;
  void* base_ = nullptr;
  // The last generation taken from each slot: a reference at or below it is stale.
  std::uint64_t taken_[upload_slots::kSlots] = {};
};

}  // namespace otl::shell
