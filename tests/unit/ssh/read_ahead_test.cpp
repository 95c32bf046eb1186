// The socket read-ahead against a real socketpair: bytes come out in order whatever the read
// sizes, the socket's EOF, errors and EAGAIN come once the held bytes are out, poll reports
// held bytes as readable (and the socket's hang-up only after them), and descriptors that are
// not registered, or calls from other threads, reach the socket untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "otl/ssh/read_ahead.hpp"

namespace ra = otl::ssh::read_ahead;

namespace {

struct Pair {
  int a = -1;  // the registered (reading) end
  int b = -1;  // the writing end
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void send_all(const std::string& s) const { ASSERT_EQ(::send(b, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  int kernel_held() const {
    int n = -1;
    ::ioctl(a, FIONREAD, &n);
    return n;
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

short poll_one(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  return rc > 0 ? p.revents : 0;
}

TEST(ReadAhead, LibsshsCallsReachTheProgramsDefinitions) {
  // The dynamic linker hands a library's calls to the first definition in the program: ours
  // must be exported from it, or libssh reads the socket directly.
  for (const char* name : {"recv", "read", "send", "write", "poll", "close"}) {
    void* global = dlsym(RTLD_DEFAULT, name);
    void* libc = dlsym(RTLD_NEXT, name);
    ASSERT_NE(global, nullptr) << name;
    EXPECT_NE(global, libc) << name;
  }
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "recv"), reinterpret_cast<void*>(&::recv));
}

TEST(ReadAhead, ServesBytesInOrderAcrossPartialReadsAndRefills) {
  Pair p;
  ASSERT_TRUE(ra::add(p.a, 64));  // a small buffer, so the stream takes many refills
  const std::string sent = pattern(1000);
  p.send_all(sent);
  std::string got;
  const std::size_t sizes[] = {1, 3, 7, 64, 100, 13, 5};
  for (std::size_t i = 0; got.size() < sent.size() && i < 10000; ++i) {
    char buf[128];
    std::size_t want = sizes[i % std::size(sizes)];
    // recv and read share the buffer; a peek leaves the bytes for the next read.
    ssize_t n;
    if (i % 5 == 4) {
      char peek[8];
      ssize_t k = ::recv(p.a, peek, sizeof peek, MSG_PEEK);
      ASSERT_GT(k, 0);
      n = ::recv(p.a, buf, static_cast<std::size_t>(k), 0);
      ASSERT_EQ(n, k);
      EXPECT_EQ(std::string(peek, static_cast<std::size_t>(k)), std::string(buf, static_cast<std::size_t>(n)));
    } else {
      n = (i % 2) ? ::read(p.a, buf, want) : ::recv(p.a, buf, want, 0);
    }
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(ra::held(p.a), 0u);
  ra::remove(p.a);
}

TEST(ReadAhead, OneLargeReadTakesWhatTheSocketHolds) {
  Pair p;
  ASSERT_TRUE(ra::add(p.a, 4096));
  p.send_all(pattern(1000));
  char buf[10];
  ASSERT_EQ(::recv(p.a, buf, sizeof buf, 0), 10);
  EXPECT_EQ(p.kernel_held(), 0);  // the socket was read out in one call
  EXPECT_EQ(ra::held(p.a), 990u);
  EXPECT_FALSE(ra::drained(p.a));
  ra::remove(p.a);
}

TEST(ReadAhead, EofAndHangUpComeAfterTheHeldBytes) {
  Pair p;
  ASSERT_TRUE(ra::add(p.a, 4096));
  p.send_all("0123456789");
  ::close(p.b);
  p.b = -1;
  char buf[64];
  ASSERT_EQ(::recv(p.a, buf, 4, 0), 4);
  // Held bytes: readable, and no hang-up yet (a reader that stops at a hang-up loses nothing).
  EXPECT_EQ(poll_one(p.a, 0), POLLIN);
  ASSERT_EQ(::read(p.a, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_TRUE(poll_one(p.a, 0) & POLLHUP);
  EXPECT_EQ(::recv(p.a, buf, sizeof buf, 0), 0);
  EXPECT_EQ(::recv(p.a, buf, sizeof buf, 0), 0);
  EXPECT_TRUE(ra::drained(p.a));
  ra::remove(p.a);
}

TEST(ReadAhead, EagainPassesThroughAndTheStreamGoesOn) {
  Pair p;
  ASSERT_TRUE(ra::add(p.a, 4096));
  char buf[16];
  errno = 0;
  EXPECT_EQ(::recv(p.a, buf, sizeof buf, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_EQ(::fcntl(p.a, F_SETFL, ::fcntl(p.a, F_GETFL) | O_NONBLOCK), 0);
  errno = 0;
  EXPECT_EQ(::read(p.a, buf, sizeof buf), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  p.send_all("abc");
  ASSERT_EQ(::recv(p.a, buf, 2, 0), 2);
  ASSERT_EQ(::recv(p.a, buf + 2, sizeof buf, 0), 1);
  EXPECT_EQ(std::string(buf, 3), "abc");
  errno = 0;
  EXPECT_EQ(::recv(p.a, buf, sizeof buf, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ra::remove(p.a);
}

TEST(ReadAhead, PollReportsHeldBytesAndStillAsksTheSocketForTheRest) {
  Pair p, other;
  ASSERT_TRUE(ra::add(p.a, 4096));
  p.send_all("0123456789");
  char buf[4];
  ASSERT_EQ(::recv(p.a, buf, sizeof buf, 0), 4);
  ASSERT_EQ(p.kernel_held(), 0);
  // The socket is empty, yet a long wait returns at once: the bytes are held here.
  EXPECT_EQ(poll_one(p.a, 60000), POLLIN);
  // Beside a descriptor with nothing, then with something, to say.
  pollfd fds[2] = {{p.a, POLLIN, 0}, {other.a, POLLIN, 0}};
  EXPECT_EQ(::poll(fds, 2, 60000), 1);
  EXPECT_EQ(fds[0].revents, POLLIN);
  EXPECT_EQ(fds[1].revents, 0);
  other.send_all("x");
  fds[0].revents = fds[1].revents = -1;
  EXPECT_EQ(::poll(fds, 2, 60000), 2);
  EXPECT_EQ(fds[0].revents, POLLIN);
  EXPECT_EQ(fds[1].revents, POLLIN);
  // Writability of a held descriptor is the socket's to say: asked until it has said so once,
  // and again after each write.
  pollfd both{p.a, POLLIN | POLLOUT, 0};
  EXPECT_EQ(::poll(&both, 1, 0), 1);
  EXPECT_EQ(both.revents, POLLIN | POLLOUT);
  EXPECT_EQ(::poll(&both, 1, 0), 1);
  EXPECT_EQ(both.revents, POLLIN);
  ASSERT_EQ(::send(p.a, "w", 1, 0), 1);
  EXPECT_EQ(::poll(&both, 1, 0), 1);
  EXPECT_EQ(both.revents, POLLIN | POLLOUT);
  EXPECT_EQ(::poll(&both, 1, 0), 1);
  EXPECT_EQ(both.revents, POLLIN);
  ASSERT_EQ(::write(p.a, "w", 1), 1);
  EXPECT_EQ(::poll(&both, 1, 0), 1);
  EXPECT_EQ(both.revents, POLLIN | POLLOUT);
  // A full socket is not reported writable.
  const std::string big(1 << 16, 'f');
  ::fcntl(p.a, F_SETFL, ::fcntl(p.a, F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < 10000 && ::send(p.a, big.data(), big.size(), 0) > 0; ++i) {
  }
  EXPECT_EQ(::poll(&both, 1, 0), 1);
  EXPECT_EQ(both.revents, POLLIN);
  char rest[16];
  ASSERT_EQ(::recv(p.a, rest, sizeof rest, 0), 6);
  EXPECT_EQ(poll_one(p.a, 0), 0);  // drained: the socket answers again
  ra::remove(p.a);
}

TEST(ReadAhead, UnregisteredDescriptorsAndOtherThreadsReachTheSocket) {
  Pair mine, plain;
  ASSERT_TRUE(ra::add(mine.a, 4096));
  plain.send_all("0123456789");
  char buf[4];
  ASSERT_EQ(::recv(plain.a, buf, sizeof buf, 0), 4);
  EXPECT_EQ(plain.kernel_held(), 6);  // read as asked, nothing taken ahead
  EXPECT_EQ(ra::held(plain.a), 0u);

  mine.send_all("abcdef");
  ssize_t other_thread = -2;
  std::thread t([&] { other_thread = ::recv(mine.a, buf, 2, 0); });
  t.join();
  EXPECT_EQ(other_thread, 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(mine.kernel_held(), 4);  // the other thread read the socket itself
  EXPECT_EQ(ra::held(mine.a), 0u);
  ra::remove(mine.a);
}

TEST(ReadAhead, CloseDropsTheRegistrationAndItsBytes) {
  int fd_number;
  {
    Pair p;
    ASSERT_TRUE(ra::add(p.a, 4096));
    p.send_all("stale bytes");
    char buf[2];
    ASSERT_EQ(::recv(p.a, buf, sizeof buf, 0), 2);
    ASSERT_GT(ra::held(p.a), 0u);
    fd_number = p.a;
  }  // closed here
  EXPECT_EQ(ra::held(fd_number), 0u);
  // A new socket under the same number is read from the socket, not from the old bytes.
  Pair q;
  ASSERT_TRUE(q.a == fd_number || q.b == fd_number);
  int reader = q.a == fd_number ? q.a : q.b;
  int writer = reader == q.a ? q.b : q.a;
  ASSERT_EQ(::send(writer, "new", 3, 0), 3);
  char buf[8];
  ASSERT_EQ(::recv(reader, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "new");
}

}  // namespace
