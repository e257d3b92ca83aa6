/*
 * Wraps the system calls and settings the program needs: error texts, processor count, memory
 * limits, complete writes, aborting and allocator tuning. The memory part is the largest:
 * ReadMemoryLimits gathers the figures, and CgroupMemoryLimit finds the process's cgroup folders
 * from two texts and takes the smallest limit on the way up. It reads files only through the
 * function it is given, so it can run on made-up contents. In the cgroup code 0 stands for "no
 * limit".
 */
#include "base/sys.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {

Error SysError(std::string_view context, int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // System texts read as the other messages do: a phrase in lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    // A second capital marks an abbreviation, which keeps its case; "No such file" becomes "no
    // such file".
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += text;
  return Error::WithCode(std::move(message), errnum);
}

// Counts the processors this process may run on, which can be fewer than the machine has. The
// online count is the fallback, and the result is at least 1.
int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<int64_t>(pages) * size;
}

// write may take only part of the bytes, so the loop drops what was taken and goes on. Returns 0
// or an errno value; a write of nothing counts as EIO, or the loop could spin forever.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

// Empty parts are kept, so positions stay meaningful and an empty text gives one empty part. The
// parts are views into text and valid only as long as it is.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

// A limit as the cgroup files write it: a decimal count of bytes, or "max".
// Values near the top of the range are v1's way of saying "no limit".
int64_t parseLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text == "max") return 0;
  int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying: up to this bound v * 10 + 9 still fits in int64_t. A longer
    // number is beyond any real limit and counts as none.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v >= (int64_t{1} << 62) ? 0 : v;
}

// The smallest limit in file name of dir and the folders above it, up to
// and including top.
int64_t walkUp(std::string dir, const std::string& top, const std::string& name,
               const std::function<std::optional<std::string>(const std::string&)>& readFile) {
  int64_t least = 0;
  for (;;) {
    if (auto text = readFile(dir + "/" + name)) {
      const int64_t v = parseLimit(*text);
      if (v > 0 && (least == 0 || v < least)) least = v;
    }
    // A limit on a parent also binds its children, so each level counts. From /m/a/b with top /m
    // the folders read are /m/a/b, /m/a and /m. A folder without the file is passed over.
    if (dir.size() <= top.size()) return least;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < top.size()) return least;
    dir.resize(slash);
  }
}

}  // namespace

int64_t CgroupMemoryLimit(
    std::string_view cgroupFile, std::string_view mountInfo,
    const std::function<std::optional<std::string>(const std::string&)>& readFile) {
  // The process's cgroup in each hierarchy: "0::/path" for v2, and
  // "N:controllers:/path" for v1, where the controllers include memory.
  std::optional<std::string> v2Path, v1Path;
  for (std::string_view line : split(cgroupFile, '\n')) {
    // Only the first two colons separate fields, so a path may contain more. "4:cpu,memory:/x"
    // gives the controllers "cpu,memory" and the path "/x".
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && controllers.empty()) v2Path = std::string(path);
    for (std::string_view c : split(controllers, ',')) {
      if (c == "memory") v1Path = std::string(path);
    }
  }
  int64_t least = 0;
  const auto take = [&](int64_t v) {
    if (v > 0 && (least == 0 || v < least)) least = v;
  };
  // Each mount shows the hierarchy from its root on; the process's path
  // below that root is where its cgroup's files are.
  for (std::string_view line : split(mountInfo, '\n')) {
    // The number of optional fields before the lone dash varies, so the fields after it are
    // counted from the dash: type, source, options. Before it, fields 3 and 4, counted from 0, are
    // the root within the hierarchy and the mount point.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string root(head[3]), mount(head[4]);
    const std::string_view type = tail[0];
    std::optional<std::string> path;
    std::string file;
    if (type == "cgroup2" && v2Path) {
      path = v2Path;
      file = "memory.max";
    } else if (type == "cgroup" && v1Path) {
      bool memory = false;
      // Each v1 mount names its controllers among its options; mounts without memory have no such
      // limit file.
      for (std::string_view o : split(tail[2], ',')) memory = memory || o == "memory";
      if (!memory) continue;
      path = v1Path;
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    // With root /box, path /box/app and mount /m, rel becomes /app and the walk starts at /m/app.
    std::string rel = *path;
    if (root != "/") {
      if (!rel.starts_with(root)) continue;
      rel = rel.substr(root.size());
    }
    // The walk can then start at the mount itself, without a trailing slash that would make it
    // read the same folder twice.
    if (rel == "/") rel.clear();
    take(walkUp(mount + rel, mount, file, readFile));
  }
  return least;
}

MemoryLimits ReadMemoryLimits() {
  MemoryLimits m;
  m.physical = PhysicalMemory();
  const auto slurp = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // If either file cannot be read, its text is empty, no hierarchy matches and the cgroup limit is
  // 0.
  m.cgroup = CgroupMemoryLimit(slurp("/proc/self/cgroup").value_or(""),
                               slurp("/proc/self/mountinfo").value_or(""), slurp);
  struct rlimit r;
  // RLIM_INFINITY is left out, as it is a marker and not a size; the field then keeps its initial
  // value.
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    m.addressSpace = static_cast<int64_t>(r.rlim_cur);
  }
  if (getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    m.data = static_cast<int64_t>(r.rlim_cur);
  }
  return m;
}

// The newline is added first so that message and line end go out in one buffer. A failed write is
// ignored, since the process ends either way.
void Abort(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
  std::abort();
}

void TuneAllocator() {
#if defined(__GLIBC__)
  // Larger blocks get their own mapping, which goes back to the system when freed. Setting the
  // threshold also stops glibc from raising it as such blocks are freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Threads share at most two arenas, which limits the memory held in per-thread heaps at the
  // price of more waiting on their locks.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace vorn
