#include "cli/stream.h"

#include "base/sys.h"

namespace vorn::cli {

void FdStream::Write(std::string_view bytes) { WriteAll(fd_, bytes); }

}  // namespace vorn::cli
