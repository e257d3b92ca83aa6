#include "base/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace vorn {
namespace {

// Bytes 0, 1, 2 … 250, 0, 1 …: a pattern in which a lost or repeated
// piece shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Everything from fd until its end.
std::string drain(int fd) {
  std::string got;
  char buf[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

void onAlarm(int) {}

// A write far larger than the pipe holds, interrupted by signals while the
// reader is slow, comes out whole and in order: the loop goes on after
// short writes and interrupted calls.
TEST(WriteAll, WholeThroughShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct sigaction sa = {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: a blocked write is interrupted
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  // The reader does not take the signals, so they land on the writer.
  sigset_t alarm, saved;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, &saved), 0);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = drain(fds[0]);
  });
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
  itimerval every = {{0, 5000}, {0, 5000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  const std::string want = pattern(4 << 20);
  const int err = WriteAll(fds[1], want);
  itimerval stop = {};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(WriteAll, ReportsTheErrorNumber) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  // A full pipe that may not block: the bytes that fit go, then EAGAIN.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  EXPECT_EQ(WriteAll(fds[1], pattern(1 << 22)), EAGAIN);
  ::close(fds[1]);
  const std::string got = drain(fds[0]);
  ::close(fds[0]);
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(got == pattern(got.size()));
  // Nothing to write is done at once, even on a descriptor that is not open.
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

}  // namespace
}  // namespace vorn
