// Reading files: a whole file into memory, or a span's worth at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// Reads from the descriptor fd into out until out is full or the file ends,
// going on after short reads and interrupted calls: at offset pos when one
// is given, as pread does (the file position stays where it was), else from
// the file position. The number of bytes read, fewer than out.size() only
// when the file ended, or the error number.
std::expected<size_t, int> ReadFull(int fd, std::span<uint8_t> out,
                                    std::optional<uint64_t> pos = std::nullopt);

}  // namespace vorn
