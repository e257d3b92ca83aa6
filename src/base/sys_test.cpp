#include "base/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/testing/interrupts.h"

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

// A write far larger than the pipe holds, interrupted by signals while the
// reader is slow, comes out whole and in order: the loop goes on after
// short writes and interrupted calls.
TEST(WriteAll, WholeThroughShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  testsignal::Interrupts interrupts(5000);
  std::string got;
  std::thread reader = testsignal::Interrupts::Helper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = drain(fds[0]);
  });
  interrupts.Start();

  const std::string want = pattern(4 << 20);
  const int err = WriteAll(fds[1], want);
  interrupts.Stop();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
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

// A cgroup file system held in a map: path to content.
struct FakeFS {
  std::map<std::string, std::string> files;
  std::optional<std::string> operator()(const std::string& path) const {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

const char* kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
const char* kV1Cgroup = "9:name=systemd:/\n4:memory:/jobs/a1\n1:cpu:/\n0::/\n";

TEST(CgroupMemoryLimit, TakesTheSmallestLimitUpTheHierarchy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int64_t want;
  };
  const std::string m = "/sys/fs/cgroup/memory";
  const std::vector<Case> cases = {
      {"own limit", {{m + "/jobs/a1/memory.limit_in_bytes", "1073741824\n"}}, 1073741824},
      {"a parent's smaller limit",
       {{m + "/jobs/a1/memory.limit_in_bytes", "9223372036854771712\n"},
        {m + "/jobs/memory.limit_in_bytes", "536870912\n"},
        {m + "/memory.limit_in_bytes", "9223372036854771712\n"}},
       536870912},
      {"own smaller than the parent's",
       {{m + "/jobs/a1/memory.limit_in_bytes", "300000000"},
        {m + "/jobs/memory.limit_in_bytes", "900000000"}},
       300000000},
      {"v1's no-limit value everywhere",
       {{m + "/jobs/a1/memory.limit_in_bytes", "9223372036854771712\n"},
        {m + "/memory.limit_in_bytes", "9223372036854771712\n"}},
       0},
      {"nothing readable", {}, 0},
      {"garbage", {{m + "/jobs/a1/memory.limit_in_bytes", "lots\n"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeFS fs{c.files};
    EXPECT_EQ(CgroupMemoryLimit(kV1Cgroup, kV1Mounts, fs), c.want);
  }
}

TEST(CgroupMemoryLimit, ReadsTheV2HierarchyAndMountsOfASubtree) {
  const char* mounts = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const FakeFS fs{{{"/sys/fs/cgroup/user.slice/job.scope/memory.max", "max\n"},
                   {"/sys/fs/cgroup/user.slice/memory.max", "2147483648\n"}}};
  EXPECT_EQ(CgroupMemoryLimit("0::/user.slice/job.scope\n", mounts, fs), 2147483648);
  // A container that sees only its own subtree: the mount's root is the
  // process's cgroup, so its files are at the mount point itself.
  const char* inside = "30 23 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n";
  const FakeFS mine{{{"/sys/fs/cgroup/memory.max", "805306368\n"}}};
  EXPECT_EQ(CgroupMemoryLimit("0::/kubepods/pod1\n", inside, mine), 805306368);
  // Without the process's line for a hierarchy that hierarchy says nothing.
  EXPECT_EQ(CgroupMemoryLimit("4:memory:/x\n", mounts, fs), 0);
}

TEST(ReadMemoryLimits, SeesThisMachine) {
  const MemoryLimits m = ReadMemoryLimits();
  EXPECT_GT(m.physical, int64_t{64} << 20);
  EXPECT_GE(m.cgroup, 0);
}

}  // namespace
}  // namespace vorn
