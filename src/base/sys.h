// The operating system seen from the rest of the program: error numbers as
// Error values, the processors the process may use, and the abort for
// broken internal invariants.
#pragma once

#include <cstdint>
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

// Writes all of bytes to the descriptor fd, going on after short writes
// and interrupted calls: 0 when every byte is written, else the error
// number (EIO for a write that took nothing).
int WriteAll(int fd, std::string_view bytes);

// Reports a broken internal invariant on the error stream and aborts.
[[noreturn]] void Abort(std::string_view message);

}  // namespace vorn
