/*
 * Marks single descriptors close-on-exec and closes whole ranges of them. A range with one
 * descriptor to spare is split into the parts below and above it, and each part goes to one
 * helper.
 */
#include "otl/core/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace otl {

namespace {

void close_range_of(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  // Kernels before 5.9: one close per possible descriptor, up to the open-files limit.
  struct rlimit lim {};
  unsigned top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < top) {
    top = static_cast<unsigned>(lim.rlim_cur);
  }
  if (last >= top) last = top - 1;
  // The second test matters when the limit is 0: top - 1 then wraps to UINT_MAX, and only fd < top
  // ends the loop.
  for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (flags & FD_CLOEXEC) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void close_descriptors_from(int lowest, int keep) {
  if (lowest < 0) lowest = 0;
  const auto first = static_cast<unsigned>(lowest);
  // A keep below the range, -1 included, needs no gap.
  if (keep < lowest) {
    close_range_of(first, UINT_MAX);
    return;
  }
  const auto kept = static_cast<unsigned>(keep);
  // With lowest 3 and keep 7 this closes 3 to 6, then 8 upward.
  if (kept > first) close_range_of(first, kept - 1);
  if (kept < UINT_MAX) close_range_of(kept + 1, UINT_MAX);
}

}  // namespace otl
