#pragma once
// Read-ahead for a connection's socket. libssh asks the socket for 4 KiB per dispatch, one
// poll and one recv each; a descriptor registered here on the calling thread is instead read
// in large pieces into a buffer, and the process's recv, read and poll serve that thread's
// calls on it from the buffer while it holds bytes. EOF, errors, EAGAIN and EINTR come as the
// socket gives them, once the held bytes are out. Descriptors not registered, and every other
// thread, go straight to the system (one thread-local check). close() on a registered
// descriptor drops its registration and the bytes held.
//
// While bytes are held, poll asks the socket whether it is writable only after a send or write
// on it, until the socket has said so once: libssh watches for writability after every write
// and otherwise for good, which would cost a system call for each of its 4 KiB reads.
//
// recvmsg, readv and the like are not served: nothing on a loop thread uses them on its socket.
#include <cstddef>

namespace otl::ssh::read_ahead {

inline constexpr std::size_t kDefaultCapacity = 256 * 1024;

// Registers `fd` on the calling thread; false when this thread already holds its bound of
// descriptors (then the socket is read directly, as before).
bool add(int fd, std::size_t capacity = kDefaultCapacity);
// Drops the registration and the bytes held (they are lost). A no-op for an unknown fd.
void remove(int fd);
// Bytes held for `fd` on this thread.
std::size_t held(int fd);
// Nothing is held and the last read from the socket brought less than it asked for, so the
// socket was empty then; true for a descriptor not registered here.
bool drained(int fd);

}  // namespace otl::ssh::read_ahead
