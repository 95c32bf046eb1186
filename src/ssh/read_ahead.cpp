// Read-ahead for a connection's socket: the process's recv, read, poll and close, serving the
// descriptors registered on the calling thread from a buffer filled one large recv at a time.
// These definitions take the place of the C library's for the whole program (libssh's calls
// included); everything not registered on the calling thread goes to the next definition
// (the C library's, or a sanitizer's that wraps it).
//
// Our own definitions of these names must not meet the C library's inline checking wrappers.
#undef _FORTIFY_SOURCE
#include "otl/ssh/read_ahead.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace otl::ssh::read_ahead {

namespace {

struct Entry {
  int fd;
  char* buf;
  std::size_t cap;
  std::size_t begin;  // held bytes are buf[begin, end)
  std::size_t end;
  bool short_fill;  // the last read of the socket brought less than it asked for
  bool ask_writable;  // written to since the socket last said it is writable
};

// A loop thread holds its own session's socket; a few more leave room for tests.
constexpr int kMaxEntries = 8;

struct Registry {
  int count;
  Entry entries[kMaxEntries];
};

// Trivial, so that no thread-local wrapper runs on the fast path and nothing is destroyed
// before the thread's last calls.
constinit thread_local Registry tl{};

Entry* find(int fd) {
  for (int i = 0; i < tl.count; ++i) {
    if (tl.entries[i].fd == fd) return &tl.entries[i];
  }
  return nullptr;
}

using RecvFn = ssize_t (*)(int, void*, size_t, int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);
using CloseFn = int (*)(int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using WriteFn = ssize_t (*)(int, const void*, size_t);

template <class Fn>
Fn next_definition(std::atomic<Fn>& slot, const char* name) {
  Fn f = slot.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_release);
  }
  return f;
}

std::atomic<RecvFn> g_recv{nullptr};
std::atomic<ReadFn> g_read{nullptr};
std::atomic<PollFn> g_poll{nullptr};
std::atomic<CloseFn> g_close{nullptr};
std::atomic<SendFn> g_send{nullptr};
std::atomic<WriteFn> g_write{nullptr};

// Without a next definition (a fully static program) the system call itself.
ssize_t sys_recv(int fd, void* buf, size_t len, int flags) {
  if (auto f = next_definition(g_recv, "recv")) return f(fd, buf, len, flags);
  return syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}

ssize_t sys_read(int fd, void* buf, size_t len) {
  if (auto f = next_definition(g_read, "read")) return f(fd, buf, len);
  return syscall(SYS_read, fd, buf, len);
}

int sys_poll(pollfd* fds, nfds_t n, int timeout) {
  if (auto f = next_definition(g_poll, "poll")) return f(fds, n, timeout);
  timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
  return static_cast<int>(syscall(SYS_ppoll, fds, n, timeout < 0 ? nullptr : &ts, nullptr, 0));
}

int sys_close(int fd) {
  if (auto f = next_definition(g_close, "close")) return f(fd);
  return static_cast<int>(syscall(SYS_close, fd));
}

ssize_t sys_send(int fd, const void* buf, size_t len, int flags) {
  if (auto f = next_definition(g_send, "send")) return f(fd, buf, len, flags);
  return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}

ssize_t sys_write(int fd, const void* buf, size_t len) {
  if (auto f = next_definition(g_write, "write")) return f(fd, buf, len);
  return syscall(SYS_write, fd, buf, len);
}

void note_write(int fd) {
  if (Entry* e = find(fd)) e->ask_writable = true;
}

// One read of the socket for the caller: recv with `flags`, or read when `is_recv` is false.
ssize_t from_socket(int fd, void* buf, size_t len, int flags, bool is_recv) {
  return is_recv ? sys_recv(fd, buf, len, flags) : sys_read(fd, buf, len);
}

ssize_t serve(Entry& e, void* out, size_t len, int flags, bool is_recv) {
  std::size_t have = e.end - e.begin;
  if (len == 0) return have > 0 ? 0 : from_socket(e.fd, out, len, flags, is_recv);
  if (flags & MSG_OOB) return from_socket(e.fd, out, len, flags, is_recv);  // a stream of its own
  if (have == 0) {
    // Flags the buffer does not model (waiting for all, say) and reads as large as the buffer
    // go to the socket as they are.
    if ((flags & ~(MSG_DONTWAIT | MSG_PEEK)) != 0) return from_socket(e.fd, out, len, flags, is_recv);
    if (len >= e.cap && !(flags & MSG_PEEK)) {
      ssize_t r = from_socket(e.fd, out, len, flags, is_recv);
      e.short_fill = r < static_cast<ssize_t>(len);
      return r;
    }
    ssize_t r = from_socket(e.fd, e.buf, e.cap, flags & ~MSG_PEEK, is_recv);
    // EOF, an error, EAGAIN or EINTR: nothing is held, so the caller gets it as it came.
    if (r <= 0) {
      e.short_fill = true;
      return r;
    }
    e.begin = 0;
    e.end = static_cast<std::size_t>(r);
    e.short_fill = static_cast<std::size_t>(r) < e.cap;
    have = e.end;
  }
  std::size_t n = have < len ? have : len;
  std::memcpy(out, e.buf + e.begin, n);
  if (!(flags & MSG_PEEK)) e.begin += n;
  if (e.begin == e.end) e.begin = e.end = 0;
  return static_cast<ssize_t>(n);
}

}  // namespace

bool add(int fd, std::size_t capacity) {
  if (fd < 0 || capacity == 0) return false;
  if (find(fd)) return true;
  if (tl.count >= kMaxEntries) return false;
  auto* buf = static_cast<char*>(std::malloc(capacity));
  if (!buf) return false;
  tl.entries[tl.count++] = Entry{fd, buf, capacity, 0, 0, true, true};
  return true;
}

void remove(int fd) {
  Entry* e = find(fd);
  if (!e) return;
  std::free(e->buf);
  *e = tl.entries[--tl.count];
}

std::size_t held(int fd) {
  if (tl.count == 0) return 0;
  const Entry* e = find(fd);
  return e ? e->end - e->begin : 0;
}

bool drained(int fd) {
  if (tl.count == 0) return true;
  const Entry* e = find(fd);
  return !e || (e->begin == e->end && e->short_fill);
}

}  // namespace otl::ssh::read_ahead

namespace ra = otl::ssh::read_ahead;

extern "C" {

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  if (ra::tl.count != 0) {
    if (ra::Entry* e = ra::find(fd)) return ra::serve(*e, buf, len, flags, true);
  }
  return ra::sys_recv(fd, buf, len, flags);
}

ssize_t read(int fd, void* buf, size_t len) {
  if (ra::tl.count != 0) {
    if (ra::Entry* e = ra::find(fd)) return ra::serve(*e, buf, len, 0, false);
  }
  return ra::sys_read(fd, buf, len);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  if (ra::tl.count != 0) ra::note_write(fd);
  return ra::sys_send(fd, buf, len, flags);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (ra::tl.count != 0) ra::note_write(fd);
  return ra::sys_write(fd, buf, len);
}

int close(int fd) {
  if (ra::tl.count != 0) ra::remove(fd);
  return ra::sys_close(fd);
}

// A registered descriptor that holds bytes is readable now, whatever the socket says; its
// hang-up or error shows once the held bytes are out. The socket is still asked (without
// waiting) when the caller watches anything else, so nothing else is reported late; whether a
// held descriptor is writable is asked from a write on until the socket has said it is.
int poll(pollfd* fds, nfds_t n, int timeout) {
  if (ra::tl.count == 0) return ra::sys_poll(fds, n, timeout);
  constexpr short kReadable = POLLIN | POLLRDNORM;
  bool any_held = false;
  bool ask_system = false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].fd < 0) continue;
    ra::Entry* e = (fds[i].events & kReadable) ? ra::find(fds[i].fd) : nullptr;
    if (e && e->end > e->begin) {
      any_held = true;
      if ((fds[i].events & ~kReadable) && (e->ask_writable || (fds[i].events & ~(kReadable | POLLOUT)))) {
        ask_system = true;
      }
    } else {
      ask_system = true;
    }
  }
  if (!any_held) return ra::sys_poll(fds, n, timeout);
  int rc = 0;
  if (ask_system) {
    rc = ra::sys_poll(fds, n, 0);
    if (rc < 0 && errno != EINTR) return rc;
  }
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if (rc <= 0) fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    ra::Entry* e = (fds[i].events & kReadable) ? ra::find(fds[i].fd) : nullptr;
    if (e && e->end > e->begin) {
      fds[i].revents = static_cast<short>((fds[i].events & kReadable) | (fds[i].revents & fds[i].events & ~kReadable));
      if (fds[i].revents & POLLOUT) e->ask_writable = false;
    }
    if (fds[i].revents) ++ready;
  }
  return ready;
}

}  // extern "C"
