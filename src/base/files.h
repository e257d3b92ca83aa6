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

// A regular file opened for reading, with the size its status gives.
struct OpenedFile {
  int fd = -1;
  int64_t size = 0;
};

// Opens path for reading and checks it is a regular file, with the refusals
// and error texts of ReadFile; the caller owns and closes the descriptor.
Result<OpenedFile> OpenRegular(const std::string& path);

}  // namespace vorn
