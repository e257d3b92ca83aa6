/*
 * Sends text straight to a descriptor, which the stream does not close.
 */
#include "cli/stream.h"

#include <unistd.h>

#include "base/sys.h"

namespace vorn::cli {

FdStream::FdStream(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

void FdStream::Write(std::string_view bytes) { WriteAll(fd_, bytes); }

}  // namespace vorn::cli
