/*
 * Repeats single system calls until a whole transfer is done: both writers share one loop over the
 * unsent rest, and the full read loops until its buffer is full or input ends.
 */
#include "otl/core/io.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace otl {

namespace {

template <class WriteOnce>
int write_through(std::string_view bytes, int wrote_nothing, WriteOnce&& once) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return once(bytes); });
    if (n < 0) return errno;
    // Without this exit a call that takes no bytes would leave `bytes` unchanged and the loop
    // would never end.
    if (n == 0) return wrote_nothing;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes, int wrote_nothing) {
  return write_through(bytes, wrote_nothing, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

// MSG_NOSIGNAL makes a closed peer come back as EPIPE instead of raising SIGPIPE.
int send_all(int fd, std::string_view bytes, int wrote_nothing) {
  return write_through(bytes, wrote_nothing,
                       [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

ssize_t read_some_retry(int fd, void* buffer, std::size_t size) {
  return retry_eintr([&] { return ::read(fd, buffer, size); });
}

// A count below `size` means the input ended early; a failure answers -1 whatever was read before
// it.
ssize_t read_full(int fd, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read_some_retry(fd, out + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace otl
