// Reading a whole file into memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/buffer.h"
#include "base/error.h"

namespace vorn {

// The whole content of the regular file at path. Anything else is refused
// before a byte is read, since a pipe or a device could block or never end:
// a directory with "read <path>: is a directory", others with "read <path>:
// not a regular file". System errors read "open <path>: …" or "read <path>: …".
Result<Buffer<uint8_t>> ReadFile(const std::string& path);

}  // namespace vorn
