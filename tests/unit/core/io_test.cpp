#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "otl/core/io.hpp"

using namespace otl;

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  void close_writer() { ::close(std::exchange(fds[1], -1)); }
};

// A handler without SA_RESTART, so a blocked call in this thread fails with EINTR.
void nothing(int) {}
struct InterruptingAlarm {
  InterruptingAlarm() {
    struct sigaction sa {};
    sa.sa_handler = nothing;
    ::sigaction(SIGALRM, &sa, nullptr);
    itimerval every{{0, 20'000}, {0, 20'000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  // The no-op handler stays: an alarm raised just before the timer stopped may still be on its
  // way to a thread, and the default action would end the whole test program.
  ~InterruptingAlarm() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
};

}  // namespace

// More bytes than a pipe holds, read slowly by another thread while a timer interrupts the
// writer: every byte arrives once, in order.
TEST(WriteAll, ThroughPartialAndInterruptedWrites) {
  Pipe pipe;
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read_some_retry(pipe.reader(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() % (64 * 1024) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int result = -2;
  {
    InterruptingAlarm alarm;
    result = write_all(pipe.writer(), bytes);
  }
  pipe.close_writer();
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got, bytes);
}

// The failure is answered as the errno, EAGAIN of a full non-blocking pipe included, and a peer
// that has gone is EPIPE for send_all rather than a signal.
TEST(WriteAll, AnswersTheErrnoOfTheFailedWrite) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(write_all(pipe.writer(), std::string(1 << 20, 'x')), EAGAIN);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write never calls the system

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_EQ(send_all(pair[0], "hello"), EPIPE);
  ::close(pair[0]);
}

TEST(ReadFull, ReadsUpToTheSizeOrTheEnd) {
  Pipe pipe;
  ASSERT_EQ(write_all(pipe.writer(), "abcdef"), 0);
  char buf[4] = {};
  EXPECT_EQ(read_full(pipe.reader(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  pipe.close_writer();
  EXPECT_EQ(read_full(pipe.reader(), buf, sizeof buf), 2);  // short only at the end
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(read_full(pipe.reader(), buf, sizeof buf), 0);
  errno = 0;
  EXPECT_EQ(read_full(-1, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(RetryEintr, RepeatsOnlyInterruptedCalls) {
  int calls = 0;
  auto interrupted_twice = [&] {
    ++calls;
    errno = calls < 3 ? EINTR : 0;
    return calls < 3 ? -1 : 42;
  };
  EXPECT_EQ(retry_eintr(interrupted_twice), 42);
  EXPECT_EQ(calls, 3);
  calls = 0;
  auto fails = [&] {
    ++calls;
    errno = ENOENT;
    return -1;
  };
  EXPECT_EQ(retry_eintr(fails), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(calls, 1);
}
