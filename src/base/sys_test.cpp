#include "base/sys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vorn {
namespace {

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
