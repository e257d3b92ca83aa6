// vorn-table [options] <folder>: the companion program's entry.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "table/table.h"

namespace {

// Writes all of bytes to fd; false when the write fails.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const vorn::table::Args parsed = vorn::table::ParseArgs(args);
  if (!parsed.options) {
    std::string text;
    if (!parsed.message.empty()) text = "vorn-table: " + parsed.message + "\n";
    writeAll(2, text + std::string(vorn::table::kUsage));
    return parsed.status;
  }

  // A table that does not reach its destination in full (a full disk) must
  // not end with the status of success.
  int outErr = 0;
  vorn::table::Sink sink;
  sink.out = [&outErr](std::string_view bytes) {
    if (outErr == 0 && !writeAll(1, bytes)) outErr = errno;
  };
  sink.err = [](std::string_view bytes) { writeAll(2, bytes); };
  const int status = vorn::table::Run(*parsed.options, sink);
  if (outErr != 0) {
    writeAll(2, std::string("vorn-table: writing the table: ") + std::strerror(outErr) + "\n");
    return 1;
  }
  return status;
}
