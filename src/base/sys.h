// The operating system seen from the rest of the program: error numbers as
// Error values, the processors the process may use, and the abort for
// broken internal invariants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// "context: <system text>", e.g. "open a.wav: no such file or directory".
// The error number stays readable through SysCode.
Error SysError(std::string_view context, int errnum);

// The number of processors the process may run on (its affinity mask),
// at least 1.
int NumCPU();

// Bytes of physical memory on the machine; 0 when unknown.
int64_t PhysicalMemory();

// Sets the C library's allocator up for a long batch run in bounded
// memory, before any task starts: buffers of 128 KiB and more are mapped
// on their own and go back to the system when freed (glibc otherwise
// raises that threshold as large buffers are freed, and keeps their pages
// for reuse, so that the peak grows with the workers far past what they
// hold), and two arenas serve all tasks (each arena reserves 64 MiB of
// address space, which an address-space limit counts). Does nothing with
// another C library.
void TuneAllocator();

// Writes all of bytes to the descriptor fd, going on after short writes
// and interrupted calls: 0 when every byte is written, else the error
// number (EIO for a write that took nothing).
int WriteAll(int fd, std::string_view bytes);
// The memory limits the process runs under, each 0 when there is none or it
// cannot be read.
struct MemoryLimits {
  int64_t physical = 0;      // the machine's memory
  int64_t cgroup = 0;        // the smallest limit of the process's cgroup and those above it
  int64_t addressSpace = 0;  // RLIMIT_AS
  int64_t data = 0;          // RLIMIT_DATA
};
MemoryLimits ReadMemoryLimits();

// The smallest memory limit among the cgroups from the process's own up to
// the root, for the cgroup v2 hierarchy (memory.max) and the v1 memory
// controller (memory.limit_in_bytes); 0 when none is set. cgroupFile and
// mountInfo are the texts of /proc/self/cgroup and /proc/self/mountinfo;
// readFile reads one file of the cgroup file system (nothing when absent).
int64_t CgroupMemoryLimit(
    std::string_view cgroupFile, std::string_view mountInfo,
    const std::function<std::optional<std::string>(const std::string&)>& readFile);

// Reports a broken internal invariant on the error stream and aborts.
[[noreturn]] void Abort(std::string_view message);

}  // namespace vorn
