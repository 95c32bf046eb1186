#pragma once
// Blocking descriptor I/O through interrupted and partial calls. Each answers the way the
// system call does (a count, -1 with errno) or, for the whole-buffer writers, 0 or an errno,
// so callers keep wording failures themselves.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace otl {

// Calls `call` again while it fails with EINTR; answers its last result with errno as it left it.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// What the writers answer for a write that accepted nothing, when the caller passes it as
// `wrote_nothing` to tell that case apart from a system error.
inline constexpr int kWroteNothing = -1;

// Writes every byte. 0 on success; otherwise the errno of the failed write, or `wrote_nothing`
// when a write accepted no byte. EAGAIN on a non-blocking or time-bounded descriptor is
// answered as is.
int write_all(int fd, std::string_view bytes, int wrote_nothing = EIO);

// The same through send(MSG_NOSIGNAL), so a peer that has gone is EPIPE and never a signal.
int send_all(int fd, std::string_view bytes, int wrote_nothing = EIO);

// One read, retried while interrupted: a count (0 at the end) or -1 with errno set.
ssize_t read_some_retry(int fd, void* buffer, std::size_t size);

// Reads until `size` bytes are in or the end comes: the count read (less than `size` only at
// the end), or -1 with errno set when a read fails.
ssize_t read_full(int fd, void* buffer, std::size_t size);

}  // namespace otl
